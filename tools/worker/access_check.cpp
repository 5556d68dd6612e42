// Every request but the public ones must carry the worker token in the header x-quorvex-worker-token;
// anything else is refused with 401 before routing, unknown routes included. A stand-in started without a
// token refuses them all.
//
// Marker: a request carrying the header "x-quorvex-agent" (any value) counts as a call of the agent tool
// and is what GET /runner/agent/last-seen reports.

#include <array>
#include <string_view>

#include "core/crypto.h"
#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

constexpr std::string_view TOKEN_HEADER = "x-quorvex-worker-token";
constexpr std::string_view AGENT_HEADER = "x-quorvex-agent";

struct PublicRoute {
    std::string_view method;
    std::string_view path;
};

// The routes answered without the token.
constexpr std::array PUBLIC_ROUTES = {
    PublicRoute { "GET", "/worker-status" },
};

bool is_public_route(httplib::Request const& request)
{
    for (auto const& route : PUBLIC_ROUTES) {
        if (request.method == route.method && request.path == route.path)
            return true;
    }
    return false;
}

}

void install_access_check(httplib::Server& server, StandinState& state)
{
    server.set_pre_routing_handler([&state](httplib::Request const& request, httplib::Response& response) {
        if (is_public_route(request))
            return httplib::Server::HandlerResponse::Unhandled;
        std::string const& expected = state.config().token;
        bool const has_token = request.has_header(std::string(TOKEN_HEADER).c_str());
        std::string const given = request.get_header_value(std::string(TOKEN_HEADER).c_str());
        if (expected.empty() || !has_token || !zolta::constant_time_equals(given, expected)) {
            reply_text(response, 401, "Invalid or missing worker token");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.has_header(std::string(AGENT_HEADER).c_str()))
            state.note_agent_call(request.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

}
