// The anonymous reports: feedback, the daily usage telemetry, the crash-reporting configuration and the crash
// reports themselves. The stand-in plays the crash-reporting service too: the address it hands out points back
// at itself (with the Host the caller used), and it takes reports at /api/{project}/store/. Tests read what was
// sent from the request log.
//
//   POST /api/feedback                 {id}; 400 {statusMessage} without a text "description"
//   POST /api/telemetry/daily          204; 400 without a text "device_id"
//   GET  /api/config/crash-reporting   {dsn}
//   POST /api/{project}/store/         {id}; 401 without the key in X-Sentry-Auth

#include "standin_account_server.h"

#include <fmt/format.h>

namespace account_standin {

namespace {

constexpr std::string_view CRASH_KEY = "standinkey";
constexpr std::string_view CRASH_PROJECT = "1";

}

void register_report_routes(HttpRouter& router, AccountStandin& standin)
{
    add_route(router, standin, "POST", "/api/feedback", [&standin](HttpRequest const& request, RouteScript const*) {
        auto body = json_object_body(request);
        if (!body || !body->contains("description") || !(*body)["description"].is_string())
            return json_reply(400, { { "statusMessage", "description is required" } });
        return json_reply(200, { { "id", standin.next_id("fb") } });
    });

    add_route(router, standin, "POST", "/api/telemetry/daily", [](HttpRequest const& request, RouteScript const*) {
        auto body = json_object_body(request);
        if (!body || !body->contains("device_id") || !(*body)["device_id"].is_string())
            return error_reply(400, "invalid_payload");
        return HttpResponse::text(204, "");
    });

    add_route(router, standin, "GET", "/api/config/crash-reporting", [](HttpRequest const& request, RouteScript const*) {
        auto host = request.header("Host").value_or("127.0.0.1");
        return json_reply(200, { { "dsn", fmt::format("http://{}@{}/{}", CRASH_KEY, host, CRASH_PROJECT) } });
    });

    add_route(router, standin, "POST", "/api/{project}/store/", [&standin](HttpRequest const& request, RouteScript const*) {
        auto auth = request.header("X-Sentry-Auth").value_or("");
        if (request.path_param("project") != CRASH_PROJECT
            || auth.find(fmt::format("sentry_key={}", CRASH_KEY)) == std::string_view::npos)
            return error_reply(401, "invalid_key");
        if (!json_object_body(request))
            return error_reply(400, "invalid_event");
        return json_reply(200, { { "id", standin.next_id("ev") } });
    });
}

}
