// Before any route runs, a request must be addressed to the stand-in by one of its own names: the application's
// Host rule (a loopback name or the address it listens on, with its port), so that a web site that points a
// name of its own at the loopback address (DNS rebinding) is refused with 403. Then every request but the
// status probe (GET /worker-status) must carry the worker token in the header x-quorvex-worker-token;
// anything else is refused with 401, unknown routes included. A stand-in started without a token refuses them
// all.
//
// The web interface calls the worker straight from its page, so the page's origins (the desktop window's
// "zolta-ui:" scheme and the browser transport on the loopback interface) get CORS answers: a preflight from
// them is answered without the token, and their requests carry the allow-origin header. Other origins get
// neither, so a foreign page cannot read the worker's replies.
//
// Marker: a request carrying the header "x-quorvex-agent" (any value) counts as a call of the agent tool
// and is what GET /runner/agent/last-seen reports.
//
// A request that carries the mark of a test program's request received before (net/repeated_requests.h) is
// refused with 409 and the header's value "repeated", once it passed the checks above: a test that sends its
// request again after the connection closed unanswered never has it carried out twice.

#include <array>
#include <charconv>
#include <memory>
#include <string_view>

#include "core/crypto.h"
#include "http_replies.h"
#include "net/host_rule.h"
#include "net/repeated_requests.h"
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

constexpr std::string_view APP_SCHEME_ORIGIN = "zolta-ui://";
constexpr std::array LOOPBACK_ORIGINS = { std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:"),
    std::string_view("http://[::1]:") };

bool is_port_text(std::string_view text)
{
    unsigned port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && port > 0 && port <= 65535;
}

// The origins of the application's own page.
bool is_app_origin(std::string_view origin)
{
    if (origin.starts_with(APP_SCHEME_ORIGIN))
        return origin.size() > APP_SCHEME_ORIGIN.size() && origin.find('/', APP_SCHEME_ORIGIN.size()) == std::string_view::npos;
    for (auto prefix : LOOPBACK_ORIGINS) {
        if (origin.starts_with(prefix))
            return is_port_text(origin.substr(prefix.size()));
    }
    return false;
}

bool is_public_route(httplib::Request const& request)
{
    for (auto const& route : PUBLIC_ROUTES) {
        if (request.method == route.method && request.path == route.path)
            return true;
    }
    return false;
}

}

void install_access_check(httplib::Server& server, StandinState& state, std::uint16_t port)
{
    zolta::net::AllowedHosts allowed { .port = port, .names = { state.config().host },
        .any_address = zolta::net::is_wildcard_address(state.config().host) };
    auto marks = std::make_shared<zolta::net::RepeatedRequests>();
    server.set_pre_routing_handler([&state, allowed, marks](httplib::Request const& request, httplib::Response& response) {
        std::string const host = request.get_header_value("Host");
        if (!zolta::net::is_allowed_host(request.has_header("Host") ? std::optional<std::string_view>(host) : std::nullopt, allowed)) {
            reply_text(response, 403, "Forbidden: unknown host");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string const origin = request.get_header_value("Origin");
        bool const app_origin = is_app_origin(origin);
        if (app_origin) {
            response.set_header("Access-Control-Allow-Origin", origin);
            response.set_header("Vary", "Origin");
            if (request.method == "OPTIONS" && request.has_header("Access-Control-Request-Method")) {
                response.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
                response.set_header("Access-Control-Allow-Headers", "content-type, x-quorvex-worker-token");
                response.set_header("Access-Control-Max-Age", "600");
                response.status = 204;
                return httplib::Server::HandlerResponse::Handled;
            }
        }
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
        std::string const mark_header(zolta::net::REPEAT_MARK_HEADER);
        if (request.has_header(mark_header.c_str()) && marks->seen_before(request.get_header_value(mark_header.c_str()))) {
            response.set_header(mark_header, std::string(zolta::net::REPEATED));
            reply_text(response, 409, "This request was received before: it is not carried out again");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

}
