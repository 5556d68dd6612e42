// The baseline of the REST figures: a bare cpp-httplib server that answers GET /api/v1/health with the same
// body as Zolta's, and POST /echo with the length of the body it read (for the figures of request bodies),
// configured as a careful user configures it: TCP_NODELAY (without it small keep-alive
// answers wait for the peer's delayed acknowledgement), no cap on the requests a kept-alive connection carries
// (the library closes one after 5 by default, and a figure over such connections would time reconnections),
// and a thread pool large enough for the 64 kept-alive clients of the figures (the library serves each
// connection on one pool thread for as long as it is open). Prints one line
// "bare server listening on http://127.0.0.1:{port}" once it accepts connections; ends on SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include <pthread.h>

#include <httplib.h>

namespace {

// The most kept-alive clients a figure uses at once.
constexpr std::size_t KEPT_ALIVE_CLIENTS = 64;

}

int main()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    server.new_task_queue = [] { return new httplib::ThreadPool(KEPT_ALIVE_CLIENTS + 8); };
    server.Get("/api/v1/health", [](httplib::Request const&, httplib::Response& response) {
        response.set_content(R"({"message":"Quorvex REST API is healthy","ok":true})", "application/json");
    });
    server.Post("/echo", [](httplib::Request const& request, httplib::Response& response) {
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "bare server: cannot bind\n");
        return 1;
    }
    // Detached: when serving ends for another reason, returning from main ends the process with it.
    std::thread([&server, stop_signals] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    }).detach();
    std::printf("bare server listening on http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
