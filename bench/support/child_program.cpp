/*
 * Starts a program with its output on a pipe and its errors in a log file, and reads facts about
 * processes from /proc. A ChildProgram owns the process id and the read end of the pipe: start
 * fills them, read_line takes lines from the pipe, and stop or time_the_end ends and reaps the
 * process. An id of -1 marks that nothing is running, which makes a further stop harmless. The
 * free functions prepare an environment and find a port for such a program.
 */
#include "support/child_program.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"

extern char** environ;

namespace zolta::bench {

Result<std::unique_ptr<ChildProgram>> ChildProgram::start(std::filesystem::path const& program,
    std::vector<std::string> const& arguments, std::vector<std::string> const& environment,
    std::filesystem::path const& log)
{
    std::unique_ptr<ChildProgram> child(new ChildProgram());
    int output[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copy made as its standard
    // output does not inherit the flag.
    if (::pipe2(output, O_CLOEXEC) != 0)
        return fail("pipe: {}", os_error_text(errno));
    // Handed over at once, so that a failed start still closes the read end through the
    // destructor.
    child->m_output = output[0];
    child->m_log = log;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> argument_texts { program.string() };
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argument_pointers;
    // The pointers refer into the strings, so the list of texts must be complete before this loop;
    // a later insertion could move them. The null pointer at the end marks where the arguments
    // stop.
    for (auto& text : argument_texts)
        argument_pointers.push_back(text.data());
    argument_pointers.push_back(nullptr);
    std::vector<std::string> environment_texts = environment;
    std::vector<char*> environment_pointers;
    for (auto& text : environment_texts)
        environment_pointers.push_back(text.data());
    environment_pointers.push_back(nullptr);

    // Read before the spawn, so that start-up times include creating the process.
    child->m_started_at = Clock::now();
    int spawned = ::posix_spawn(&child->m_pid, program.c_str(), &actions, nullptr, argument_pointers.data(),
        environment_pointers.data());
    // After this the parent also closes its write end. If it kept that open, read would never
    // report the end of the output when the program exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        // The id is not meaningful after a failed spawn, and -1 keeps the destructor from
        // signalling it. The error is the return value of posix_spawn, not errno.
        child->m_pid = -1;
        return fail("cannot start {}: {}", program.string(), os_error_text(spawned));
    }
    return child;
}

// The program is stopped while the pipe is still open, so a last line written during shutdown does
// not hit a closed pipe.
ChildProgram::~ChildProgram()
{
    stop();
    if (m_output >= 0)
        ::close(m_output);
}

// Bytes past the newline stay in the buffer: after reading "a\nb" this returns "a" and keeps "b"
// for the next call.
Result<std::string> ChildProgram::read_line(std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
    while (true) {
        auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        // Less than a whole millisecond rounds down to zero and counts as over. The check also
        // keeps a negative timeout, which means waiting forever, away from poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return fail("no line within {} ms", limit.count());
        pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
        int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char chunk[4096];
        auto count = ::read(m_output, chunk, sizeof(chunk));
        // Zero means the write end is closed. Text that arrived without a newline is not returned
        // as a line.
        if (count <= 0)
            return fail("the program closed its output");
        m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

// Asks with SIGTERM, checks every 2 ms, and after `patience` uses SIGKILL and waits until the
// process is reaped.
void ChildProgram::stop(std::chrono::milliseconds patience)
{
    // More than a shortcut: kill with 0 or -1 would signal a process group or every process it may
    // reach.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    auto const deadline = Clock::now() + patience;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    // Once reaped, the id may be given to another process, so it must not be used again.
    m_pid = -1;
}

// The end is noticed by polling every 0.5 ms, which bounds how fine the measured time can be.
Result<std::chrono::duration<double, std::milli>> ChildProgram::time_the_end(std::chrono::milliseconds patience)
{
    if (m_pid <= 0)
        return fail("the program has already ended");
    auto const signalled = Clock::now();
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() - signalled >= patience) {
            // With no patience left, stop moves on to SIGKILL at its first check, so the process
            // does not linger after the error.
            stop(std::chrono::milliseconds(0));
            return fail("still running {} ms after SIGTERM", patience.count());
        }
        ::usleep(500);
    }
    m_pid = -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - signalled);
}

std::string ChildProgram::log_text() const
{
    return read_file(m_log).value_or("");
}

// A change with a value replaces the inherited entry, and one without a value just removes it.
// Prefixes apply to inherited names only, because the changes are appended after the filtering.
std::vector<std::string> environment_with(std::map<std::string, std::optional<std::string>> const& changes,
    std::vector<std::string> const& dropped_prefixes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto name = std::string(text.substr(0, text.find('=')));
        bool dropped = changes.contains(name);
        for (auto const& prefix : dropped_prefixes)
            dropped = dropped || name.starts_with(prefix);
        if (!dropped)
            entries.emplace_back(text);
    }
    for (auto const& [name, value] : changes) {
        if (value)
            entries.push_back(name + "=" + *value);
    }
    return entries;
}

Result<std::uint16_t> free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket: {}", os_error_text(errno));
    // The port field stays zero, which lets the system choose a free port; getsockname then tells
    // which. The socket is closed before returning, so the port is not reserved for the caller.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (!bound)
        return fail("bind: {}", os_error_text(error));
    return ntohs(address.sin_port);
}

Result<ProcessFootprint> process_footprint(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return fail("no /proc entry for process {}", pid);
    ProcessFootprint footprint;
    std::string line;
    // Each line starts with a key, and the stream skips the blanks after it: "VmRSS:   204800 kB"
    // gives 204800.
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "VmRSS:")
            fields >> footprint.resident_kb;
        else if (key == "Threads:")
            fields >> footprint.threads;
    }
    return footprint;
}

Result<std::vector<std::string>> mapped_libraries(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps)
        return fail("no /proc entry for process {}", pid);
    // A library is usually mapped in several pieces, one line each; the set reduces them to one
    // name and sorts the result.
    std::set<std::string> names;
    std::string line;
    while (std::getline(maps, line)) {
        // Lines without a slash, such as anonymous memory or the heap, name no file.
        auto slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        auto path = line.substr(slash);
        // Matched anywhere in the path, so versioned names such as "libssl.so.3" are found too.
        if (path.find(".so") != std::string::npos)
            names.insert(std::filesystem::path(path).filename().string());
    }
    return std::vector<std::string>(names.begin(), names.end());
}

}
