// The stand-in worker: answers the worker's HTTP API on the address the application gives it through its
// environment, with behaviour scripted from the requests (the route files list the markers). Prints one line
// "quorvex-worker listening on http://{host}:{port}" on standard output once it accepts connections, and
// ends on SIGTERM or SIGINT, or when the process named by QUORVEX_PARENT_PID ends.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "core/files.h"
#include "http_replies.h"
#include "routes.h"
#include "standin_config.h"
#include "standin_process.h"
#include "standin_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>

// In a sanitized build the stand-in is a peer of the tests, not code under test: its heap is not scanned for leaks
// when it ends, which it does hundreds of times in a test run (about a fifth of its processor time there; the
// libraries it shares with the application are scanned in their own tests). ASAN_OPTIONS still decides where it
// is set.
extern "C" char const* __asan_default_options()
{
    return "detect_leaks=0";
}
#endif

namespace {

// Enough threads that streams waiting on stop signals, and the idle keep-alive connections a browser page holds
// (each one keeps a thread until it times out), never starve the short requests such as the status probe.
constexpr std::size_t SERVER_THREADS = 64;
constexpr time_t KEEP_ALIVE_SECONDS = 1;
constexpr std::size_t KEEP_ALIVE_REQUESTS = 1000;

}

int main(int argc, char** argv)
{
    auto config = standin::read_standin_config(argc, argv);
    if (!config) {
        std::fprintf(stderr, "quorvex-worker: %s\n", config.error().c_str());
        return 2;
    }

    // Termination signals are taken by one thread with sigwait; every thread inherits the blocked mask.
    auto const termination_signals = standin::block_termination_signals();

    standin::StandinState state(*config);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    // Clients reuse one connection for many requests; without TCP_NODELAY each reply's second write would wait
    // for the client's delayed acknowledgement.
    server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    server.set_tcp_nodelay(true);
    server.set_write_timeout(config->write_wait);
    // Only SO_REUSEADDR: the library's default would also set SO_REUSEPORT, letting a second worker share a
    // port that is already taken instead of failing.
    server.set_socket_options([](socket_t socket) {
        int enabled = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof(enabled));
        // Accepted connections take this over from the listening socket.
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof(enabled));
    });
    server.set_logger([](httplib::Request const& request, httplib::Response const& response) {
        // The path only: query strings and headers may carry secrets.
        std::fprintf(stderr, "[standin] %s %s %d\n", request.method.c_str(), request.path.c_str(), response.status);
    });
    server.set_exception_handler([](httplib::Request const&, httplib::Response& response, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& caught) {
            what = caught.what();
        } catch (...) {
        }
        standin::reply_text(response, 500, "Stand-in worker failed: " + what);
    });

    standin::register_status_routes(server, state);
    standin::register_runner_routes(server, state);
    standin::register_workflow_routes(server, state);
    standin::register_flow_check_routes(server, state);
    standin::register_browser_routes(server, state);
    standin::register_run_flow_routes(server, state);
    standin::register_flow_save_routes(server, state);
    standin::register_usage_routes(server, state);
    standin::register_engine_routes(server, state);
    // Before the relay routes, whose single run "/runner/executions/{run_id}" would also take these paths.
    standin::register_execution_routes(server, state);
    standin::register_interface_routes(server, state);
    standin::register_relay_routes(server, state);

    int port = config->port;
    if (port == 0)
        port = server.bind_to_any_port(config->host);
    else if (!server.bind_to_port(config->host, port))
        port = -1;
    if (port <= 0) {
        std::fprintf(stderr, "quorvex-worker: cannot listen on %s:%u\n", config->host.c_str(),
            static_cast<unsigned>(config->port));
        return 1;
    }
    standin::install_access_check(server, state, static_cast<std::uint16_t>(port));
    if (!config->media_dir.empty())
        (void)zolta::make_directories(config->media_dir);

    // Set once the server has stopped listening (or could not begin).
    std::atomic<bool> listening_ended { false };
    std::jthread signal_waiter([&] {
        standin::wait_for_termination(termination_signals);
        state.shut_down();
        // The library stops only a server that is already listening: a signal that comes before (a parent that
        // was gone by the time its watch began) waits for the listening to begin, or it would be lost and the
        // worker would serve on after its parent.
        while (!server.is_running() && !listening_ended.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
    });
    standin::watch_parent_in_background(config->parent_pid);

    std::printf("quorvex-worker listening on http://%s:%d\n", config->host.c_str(), port);
    std::fflush(stdout);

    bool const served = server.listen_after_bind();
    listening_ended = true;
    if (!served) {
        // The signal waiter is still waiting; release it so it can be joined.
        state.shut_down();
        ::kill(::getpid(), SIGTERM);
    }
    return served ? 0 : 1;
}
