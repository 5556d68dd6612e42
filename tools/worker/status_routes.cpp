// Status routes.
//
//   GET /worker-status            (no token) {"ok": true, "instance", "version", "pid",
//                                 "received_token_header": whether the probe carried the token header, which
//                                 lets tests see that the application leaves it out}
//   GET /runner/agent/last-seen   {"at": seconds since the epoch (0 before any agent call), "path": the path
//                                 of that call ("" before), "seconds_ago": seconds since then, or null}

#include <chrono>

#include <unistd.h>

#include "http_replies.h"
#include "routes.h"

namespace standin {

void register_status_routes(httplib::Server& server, StandinState& state)
{
    server.Get("/worker-status", [&state](httplib::Request const& request, httplib::Response& response) {
        reply_json(response, 200,
            {
                { "ok", true },
                { "instance", state.config().instance },
                { "version", state.config().version },
                { "pid", static_cast<long long>(::getpid()) },
                { "received_token_header", request.has_header("x-quorvex-worker-token") },
            });
    });

    server.Get("/runner/agent/last-seen", [&state](httplib::Request const&, httplib::Response& response) {
        auto sighting = state.last_agent_call();
        if (!sighting) {
            reply_json(response, 200, { { "at", 0.0 }, { "path", "" }, { "seconds_ago", nullptr } });
            return;
        }
        double const now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        reply_json(response, 200,
            { { "at", sighting->at_seconds }, { "path", sighting->path }, { "seconds_ago", now - sighting->at_seconds } });
    });
}

}
