// Browser-engine routes.
//
//   POST /engine/test-connection {"engine_id", "api_url", "api_key"}
//                                 {"ok", "message"}: ok for the built-in engine "cloak", which this stand-in
//                                 plays as installed; every other engine is reported as not running
//
// The interface tests the built-in engine as soon as it starts and shows its install banner while the engine
// is missing, so a stand-in that answered nothing here would put that banner on every page of every test.
// Tests of the missing engine and its install answer these routes from the page instead.

#include <string>

#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

constexpr char const* BUILT_IN_ENGINE = "cloak";

}

void register_engine_routes(httplib::Server& server, StandinState&)
{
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
