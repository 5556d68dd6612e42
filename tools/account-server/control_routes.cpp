// The tests' handles on the stand-in, under /__standin/: queue scripted replies and read the requests
// received so far.
//
//   POST /__standin/script    one script or a list of them (see read_route_script); 204. A script answers
//                             the next requests of one route: its own status, headers and body, a delay, and
//                             "cut_after": N, which announces the body's whole length, sends N bytes of it and
//                             drops the connection (a reply cut off after its head), and "pad_to": N, which pads
//                             the body with spaces to N bytes (a reply larger than a client takes, whose JSON
//                             still reads)
//   GET  /__standin/requests  [{method, path, query: [[name, value]...], headers: [[name, value]...], body}]

#include "standin_account_server.h"

namespace account_standin {

void register_control_routes(HttpRouter& router, AccountStandin& standin)
{
    router.add("POST", "/__standin/script", [&standin](HttpRequest const& request) {
        auto parsed = nlohmann::json::parse(request.body, nullptr, false);
        if (parsed.is_discarded())
            return HttpResponse::text(400, "the script is not JSON");
        auto entries = parsed.is_array() ? parsed : nlohmann::json::array({ parsed });
        std::vector<RouteScript> scripts;
        for (auto const& entry : entries) {
            std::string error;
            auto script = read_route_script(entry, error);
            if (!script)
                return HttpResponse::text(400, error);
            scripts.push_back(std::move(*script));
        }
        for (auto& script : scripts)
            standin.add_script(std::move(script));
        return HttpResponse::text(204, "");
    });

    router.add("GET", "/__standin/requests",
        [&standin](HttpRequest const&) { return json_reply(200, standin.recorded_requests()); });
}

}
