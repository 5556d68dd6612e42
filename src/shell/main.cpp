#include <csignal>
#include <cstdio>

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/freed_memory.h"
#include "core/open_file_limit.h"
#include "shell/app_main.h"
#include "shell/desktop_module.h"

namespace {

// SIGINT and SIGTERM must quit the application through its exit sequence, never end it with their default
// action. The mask is set before anything else in the process runs, before the libraries' constructors too
// (some start threads, which would take the signals with the default action), so that every thread inherits
// it and only the application's own wait ever receives them. The raw system call, because nothing of the C
// library or the sanitizers may be assumed ready this early.
void block_stop_signals_before_anything_runs(int, char**, char**)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &signals, nullptr, _NSIG / 8);
}

// The size from which a block of memory is mapped on its own (see main): the C library's own starting value,
// kept. A threshold of 1 MiB left the prompts of streamed chats (a megabyte each, a little less) in the heaps:
// 300 of them kept 63 MB more resident 15 s after their clients had gone, against 21 MB with this value.
constexpr int LARGE_BLOCK_BYTES = 128 * 1024;

// The C library's heaps that threads allocate from: by default eight for each processor. A block freed into one
// heap serves only the threads of that heap, so a burst of requests that each build a large document on a
// thread of their own left every heap at the size of one document (30 documents of 16 MB: 369 MB at the peak
// against 199 MB with four heaps, where the threads reuse each other's free blocks).
constexpr int HEAPS = 4;

// Entries of .preinit_array run before every shared library's initialisers.
[[gnu::section(".preinit_array"), gnu::used]] void (*const BLOCK_STOP_SIGNALS)(int, char**, char**)
    = block_stop_signals_before_anything_runs;

}

int main(int argc, char** argv)
{
    // Large blocks (request bodies, the documents made of them, files read whole) get a mapping of their own,
    // which goes back to the system the moment they are freed. Left alone, the C library raises this threshold
    // each time such a block is freed, up to 32 MiB, and then serves every later one from its heaps, where a
    // burst of large requests stays resident long after it has ended. A fixed threshold also fixes the heaps'
    // trim threshold, so their free tops go back too. Under the sanitizers their own allocator serves the
    // process and the call changes nothing.
    ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
    ::mallopt(M_ARENA_MAX, HEAPS);
    // Smaller blocks freed by large requests (a document's values) go back once those requests are over.
    zolta::FreedMemoryReturner freed_memory;
    // Before anything opens a descriptor: the servers size their budgets of connections from this limit.
    zolta::raise_open_file_limit();
    // The window where a display can be opened, through the desktop module; otherwise, and with --headless,
    // the browser transport. The desktop shell runs the setup sequence itself, on its main thread, once its
    // window exists.
    auto desktop = zolta::shell::desktop_module_launcher([](std::string const& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });
    return zolta::shell::run_application(argc, argv, desktop);
}
