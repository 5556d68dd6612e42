// The stand-in account server. Usage: zolta-account-server [--host HOST] [--port PORT] [--parent-pid PID]
// (port 0, the default, lets the system choose). Prints "zolta-account-server listening on http://HOST:PORT"
// once it accepts connections and ends on SIGTERM or SIGINT, or when the process PID ends.

#include <cstdio>

#include "standin_account_server.h"
#include "standin_process.h"

int main(int argc, char** argv)
{
    auto options = standin::read_server_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: zolta-account-server [--host HOST] [--port PORT] [--parent-pid PID]\n");
        return 2;
    }

    auto const termination_signals = standin::block_termination_signals();

    account_standin::AccountStandin standin;
    zolta::net::HttpRouter router;
    account_standin::register_control_routes(router, standin);
    account_standin::register_auth_routes(router, standin);
    account_standin::register_profile_routes(router, standin);
    account_standin::register_notification_routes(router, standin);
    account_standin::register_report_routes(router, standin);

    auto server = zolta::net::HttpServer::start({ .host = options->host, .port = options->port,
                                                    .max_body_bytes = 16 * 1024 * 1024 },
        std::move(router));
    if (!server) {
        std::fprintf(stderr, "zolta-account-server: %s\n", server.error().c_str());
        return 1;
    }
    standin::watch_parent_in_background(options->parent_pid);

    std::printf("zolta-account-server listening on http://%s:%u\n", options->host.c_str(),
        static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);

    standin::wait_for_termination(termination_signals);
    // Delayed answers end first, so stopping the server does not wait for them.
    standin.shut_down();
    (*server)->stop();
    return 0;
}
