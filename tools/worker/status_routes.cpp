// Status routes.
//
//   GET /worker-status            (no token) {"instance", "version"}: what the application reads (its health
//                                 check compares the instance, telemetry reports the version) and nothing
//                                 more, since any local program may ask.
//                                 QUORVEX_STANDIN_STATUS changes the answer (see StatusMode): another or no
//                                 instance, 204 with no body, 503, no answer (until the mode changes), the
//                                 usual answer one second late, or a 200 whose body breaks off
//   POST /__standin/status-mode   test hook: {"mode": a QUORVEX_STANDIN_STATUS name, "for_ms": N (optional)}
//                                 -> {"mode"}; the status probe answers in that mode for N ms, or from now on
//                                 without "for_ms", so that a worker already running turns busy for a while
//                                 (its runs go on meanwhile). Probes that "hang" answer once the time is up.
//                                 422 for an unknown mode or a bad "for_ms"
//   GET /__standin/status-probe   test hook: {"token_header": whether the last status probe carried the token
//                                 header (null before the first)}, which lets tests see that the application
//                                 leaves it out
//   GET /runner/agent/last-seen   {"at": seconds since the epoch (0 before any agent call), "path": the path
//                                 of that call ("" before), "seconds_ago": seconds since then, or null}
//   GET /__standin/launch         test hook: how the stand-in was started, {"working_folder", "arguments",
//                                 "environment": {QUORVEX_*, ZIZEZURARODO_*, ZOLTA_* variables},
//                                 "open_descriptors": the descriptors open when it began}

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

// A status request that "hangs" still ends within this, so a forgotten stand-in frees its threads.
constexpr std::chrono::minutes HANG_LIMIT { 10 };
constexpr std::chrono::seconds SLOW_ANSWER_DELAY { 1 };

}

void register_status_routes(httplib::Server& server, StandinState& state)
{
    server.Get("/worker-status", [&state](httplib::Request const& request, httplib::Response& response) {
        state.note_status_probe(request.has_header("x-quorvex-worker-token"));
        auto mode = state.status_mode();
        // A worker that is busy answers once it is free, as the mode it is in then says.
        if (mode == StatusMode::Hang)
            mode = state.wait_while_status_hangs(HANG_LIMIT);
        nlohmann::json status { { "version", state.config().version } };
        if (mode == StatusMode::Normal || mode == StatusMode::Slow || mode == StatusMode::CutBody)
            status["instance"] = state.config().instance;
        else if (mode == StatusMode::WrongInstance)
            status["instance"] = state.config().instance + "-other";
        switch (mode) {
        case StatusMode::NoContent:
            response.status = 204;
            return;
        case StatusMode::Unavailable:
            reply_text(response, 503, "Stand-in worker is not ready");
            return;
        case StatusMode::Hang:
            reply_text(response, 503, "Stand-in worker is shutting down");
            return;
        case StatusMode::CutBody: {
            std::string const text = json_text(status);
            reply_refusal(response,
                Refusal { .status = 200, .content_type = "application/json", .body = text, .cut_after = text.size() / 2 });
            return;
        }
        case StatusMode::Slow:
            if (state.shutdown_control().wait(SLOW_ANSWER_DELAY) != RunControl::WaitResult::Elapsed) {
                reply_text(response, 503, "Stand-in worker is shutting down");
                return;
            }
            break;
        case StatusMode::Normal:
        case StatusMode::WrongInstance:
        case StatusMode::NoInstance:
            break;
        }
        reply_json(response, 200, status);
    });

    server.Post("/__standin/status-mode", [&state](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto const name = body->find("mode");
        auto const mode = name != body->end() && name->is_string()
            ? status_mode_named(name->get_ref<std::string const&>())
            : std::nullopt;
        if (!mode) {
            reply_json(response, 422, { { "detail", "Field `mode` must name a status mode" } });
            return;
        }
        std::optional<std::chrono::milliseconds> period;
        if (auto const given = body->find("for_ms"); given != body->end()) {
            if (!given->is_number_unsigned()) {
                reply_json(response, 422, { { "detail", "Field `for_ms` must be a number of milliseconds" } });
                return;
            }
            period = std::chrono::milliseconds(given->get<std::uint64_t>());
        }
        state.switch_status_mode(*mode, period);
        reply_json(response, 200, { { "mode", *name } });
    });

    server.Get("/__standin/status-probe", [&state](httplib::Request const&, httplib::Response& response) {
        auto const carried = state.last_status_probe_carried_token();
        reply_json(response, 200, { { "token_header", carried ? nlohmann::json(*carried) : nlohmann::json(nullptr) } });
    });

    server.Get("/__standin/launch", [&state](httplib::Request const&, httplib::Response& response) {
        auto const& launch = state.config().launch;
        reply_json(response, 200,
            {
                { "working_folder", launch.working_folder },
                { "arguments", launch.arguments },
                { "environment", launch.environment },
                { "open_descriptors", launch.open_descriptors },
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
