/*
 * Turns the command line into checked options and ties the life of the process to SIGTERM, SIGINT
 * and an optional parent. The parent watch raises SIGTERM on its own process, so a dead parent and
 * an outside signal end the same sigwait. That needs the signals blocked before the watch thread
 * starts, as a thread inherits its creator's mask.
 */
#include "standin_process.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace standin {

namespace {

std::optional<std::uint64_t> read_bounded_number(std::string_view text, std::uint64_t max)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so the end check refuses "80x"; a sign or a value
    // past 64 bits sets the error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

void watch_parent(pid_t parent)
{
    int const parent_handle = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (parent_handle < 0) {
        // The parent ended before the watch began, so no later event would report it.
        if (errno == ESRCH)
            ::kill(::getpid(), SIGTERM);
        return;
    }
    pollfd watched { .fd = parent_handle, .events = POLLIN, .revents = 0 };
    // A pidfd turns readable when its process ends; an interrupted poll starts again.
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(parent_handle);
    ::kill(::getpid(), SIGTERM);
}

}

std::optional<ServerOptions> read_server_options(int argc, char** argv)
{
    // The program name plus whole pairs makes argc odd: 3 for one option, 2 when its value is
    // missing.
    if (argc % 2 == 0)
        return std::nullopt;
    ServerOptions options;
    for (int index = 1; index + 1 < argc; index += 2) {
        std::string_view const name = argv[index];
        std::string_view const value = argv[index + 1];
        if (name == "--host") {
            options.host = value;
        } else if (name == "--port") {
            auto port = read_bounded_number(value, 65535);
            if (!port)
                return std::nullopt;
            options.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--parent-pid") {
            auto pid = read_bounded_number(value, INT32_MAX);
            if (!pid || *pid < 1)
                return std::nullopt;
            options.parent_pid = static_cast<pid_t>(*pid);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

sigset_t block_termination_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a closed connection then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

void wait_for_termination(sigset_t const& signals)
{
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
}

void watch_parent_in_background(std::optional<pid_t> parent)
{
    if (parent)
        std::thread(watch_parent, *parent).detach();
}

}
