// Browser-engine routes.
//
//   POST /engine/test-connection {"engine_id", "api_url", "api_key"}
//                                 {"ok", "message"}: ok for the built-in engine "cloak", which this stand-in
//                                 plays as installed; every other engine is reported as not running
//   POST /engine/list-profiles   {"engine_id", "api_url", "api_key"} -> {"ok", "profiles", "error"}: the built-in
//                                 engine keeps its profiles in the application, so none here; an outside
//                                 manager is not running, so ok is false with the reason
//   POST /engine/auto-launch     {"engine_id", ...} -> {"ok", "message"}: the built-in engine needs no launch;
//                                 the stand-in cannot start another engine's program
//   POST /engine/install         {"engine_id"} -> newline-delimited progress records {stage, pct, message_key,
//                                 message, downloaded_mb, total_mb} ending with {"stage": "done", "ok",
//                                 "message"}: the built-in engine is already there, so its install ends at
//                                 once; other engines are not installed by Zolta
//
// The interface tests the built-in engine as soon as it starts and shows its install banner while the engine
// is missing, so a stand-in that answered nothing here would put that banner on every page of every test.
// Tests of the missing engine and its install answer these routes from the page instead.

#include <initializer_list>
#include <string>

#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

constexpr char const* BUILT_IN_ENGINE = "cloak";

std::string engine_of(nlohmann::json const& body)
{
    auto const found = body.find("engine_id");
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string ndjson_lines(std::initializer_list<nlohmann::json> records)
{
    std::string text;
    for (auto const& record : records)
        text += json_text(record) + "\n";
    return text;
}

}

void register_engine_routes(httplib::Server& server, StandinState&)
{
    server.Post("/engine/list-profiles", [](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto const engine = engine_of(*body);
        if (engine == BUILT_IN_ENGINE)
            reply_json(response, 200, { { "ok", true }, { "profiles", nlohmann::json::array() }, { "error", nullptr } });
        else
            reply_json(response, 200, { { "ok", false }, { "profiles", nlohmann::json::array() }, { "error", "Engine " + engine + " is not running" } });
    });
    server.Post("/engine/auto-launch", [](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto const engine = engine_of(*body);
        if (engine == BUILT_IN_ENGINE)
            reply_json(response, 200, { { "ok", true }, { "message", "Sẵn sàng" } });
        else
            reply_json(response, 200, { { "ok", false }, { "message", "The stand-in worker cannot start " + engine } });
    });
    server.Post("/engine/install", [](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto const engine = engine_of(*body);
        std::string lines;
        if (engine == BUILT_IN_ENGINE) {
            lines = ndjson_lines({
                { { "stage", "download" }, { "pct", 100 }, { "message_key", "engine.install.downloading" },
                    { "message", "Đã có sẵn" }, { "downloaded_mb", 0 }, { "total_mb", 0 } },
                { { "stage", "done" }, { "ok", true }, { "message", "Đã cài" } },
            });
        } else {
            lines = ndjson_lines({ { { "stage", "done" }, { "ok", false }, { "message", "Engine " + engine + " is not installed by Zolta" } } });
        }
        response.status = 200;
        response.set_content(lines, "application/x-ndjson");
    });

    server.Post("/engine/test-connection", [](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto const found = body->find("engine_id");
        std::string const engine = found != body->end() && found->is_string() ? found->get<std::string>() : std::string();
        if (engine == BUILT_IN_ENGINE)
            reply_json(response, 200, { { "ok", true }, { "message", "Sẵn sàng" } });
        else
            reply_json(response, 200, { { "ok", false }, { "message", "Engine " + engine + " is not running" } });
    });
}

}
