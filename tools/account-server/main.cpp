// The stand-in account server. Usage: zolta-account-server [--host HOST] [--port PORT] [--parent-pid PID]
// (port 0, the default, lets the system choose). Prints "zolta-account-server listening on http://HOST:PORT"
// once it accepts connections and ends on SIGTERM or SIGINT, or when the process PID ends.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "standin_account_server.h"

namespace {

struct Options {
    std::string host { "127.0.0.1" };
    std::uint16_t port { 0 };
    std::optional<pid_t> parent_pid;
};

std::optional<std::uint64_t> read_number(std::string_view text, std::uint64_t max)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

std::optional<Options> read_options(int argc, char** argv)
{
    Options options;
    for (int index = 1; index + 1 < argc; index += 2) {
        std::string_view const name = argv[index];
        std::string_view const value = argv[index + 1];
        if (name == "--host") {
            options.host = value;
        } else if (name == "--port") {
            auto port = read_number(value, 65535);
            if (!port)
                return std::nullopt;
            options.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--parent-pid") {
            auto pid = read_number(value, INT32_MAX);
            if (!pid)
                return std::nullopt;
            options.parent_pid = static_cast<pid_t>(*pid);
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0)
        return std::nullopt;
    return options;
}

// Ends the stand-in when the program that started it is gone, so no test run leaves one behind.
void watch_parent(pid_t parent)
{
    int const parent_handle = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (parent_handle < 0) {
        if (errno == ESRCH)
            ::kill(::getpid(), SIGTERM);
        return;
    }
    pollfd watched { .fd = parent_handle, .events = POLLIN, .revents = 0 };
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(parent_handle);
    ::kill(::getpid(), SIGTERM);
}

}

int main(int argc, char** argv)
{
    auto options = read_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: zolta-account-server [--host HOST] [--port PORT] [--parent-pid PID]\n");
        return 2;
    }

    // Termination signals are taken with sigwait; every thread inherits the blocked mask.
    sigset_t termination_signals;
    sigemptyset(&termination_signals);
    sigaddset(&termination_signals, SIGTERM);
    sigaddset(&termination_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    account_standin::AccountStandin standin;
    zolta::net::HttpRouter router;
    account_standin::register_control_routes(router, standin);
    account_standin::register_auth_routes(router, standin);
    account_standin::register_profile_routes(router, standin);
    account_standin::register_notification_routes(router, standin);
    account_standin::register_report_routes(router, standin);

    auto server = zolta::net::HttpServer::start({ .host = options->host, .port = options->port, .threads = 16,
                                                    .max_body_bytes = 16 * 1024 * 1024,
                                                    .keep_alive = std::chrono::seconds(2), .compress = false },
        std::move(router));
    if (!server) {
        std::fprintf(stderr, "zolta-account-server: %s\n", server.error().c_str());
        return 1;
    }
    if (options->parent_pid)
        std::thread(watch_parent, *options->parent_pid).detach();

    std::printf("zolta-account-server listening on http://%s:%u\n", options->host.c_str(),
        static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&termination_signals, &received);
    // Delayed answers end first, so stopping the server does not wait for them.
    standin.shut_down();
    (*server)->stop();
    return 0;
}
