#include "rest_api/route_table.h"

#include <algorithm>
#include <charconv>
#include <expected>

#include "net/host_rule.h"
#include "rest_api/api_key_check.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "state/stale_temporaries.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

// Runs and streamed runs, the relays to the worker and the gateway: each waits on the worker, for as long as a
// flow takes or a worker takes to start.
constexpr RouteKey LONG_ROUTES[] = {
    { "POST", "/api/v1/flows/:id/run" },
    { "POST", "/api/v1/flows/:id/stream" },
    { "GET", "/run/:id" },
    { "POST", "/run/:id" },
    { "GET", "/api/v1/executions" },
    { "GET", "/api/v1/executions/:run_id" },
    { "POST", "/api/v1/profiles/:id/open-browser" },
    { "POST", "/api/v1/profiles/:id/close-browser" },
    { "GET", "/v1/models" },
    { "POST", "/v1/chat/completions" },
    { "GET", "/v1/chat/jobs" },
    { "GET", "/v1/chat/jobs/:job_id" },
    { "POST", "/v1/images/generations" },
};

RequestLength length_of(std::string_view method, std::string_view pattern)
{
    bool const listed = std::ranges::any_of(LONG_ROUTES,
        [&](RouteKey const& key) { return key.method == method && key.pattern == pattern; });
    return listed ? RequestLength::Long : RequestLength::Short;
}

}

std::span<RouteKey const> long_routes()
{
    return LONG_ROUTES;
}

void RouteTable::add(std::string method, std::string pattern, KeyCheck key, RestHandler handler,
    std::size_t max_body_bytes, RestHandler too_large, std::size_t spool_past_bytes)
{
    auto const length = length_of(method, pattern);
    m_routes.push_back(RestRoute { std::move(method), std::move(pattern), key, std::move(handler), max_body_bytes,
        std::move(too_large), spool_past_bytes, length });
}

void RouteTable::add(std::string method, std::string pattern, KeyCheck key, RestHandler handler,
    RestAsyncHandler async_handler)
{
    add(std::move(method), std::move(pattern), key, std::move(handler));
    m_routes.back().async_handler = std::move(async_handler);
}

RestResponder::RestResponder(net::HttpResponder responder, std::shared_ptr<Finish const> finish)
    : m_responder(std::move(responder))
    , m_finish(std::move(finish))
{
}

void RestResponder::reply(net::HttpResponse response) const
{
    m_responder.reply((*m_finish)(std::move(response)));
}

void RestResponder::reply_from_pool(std::function<net::HttpResponse()> work) const
{
    m_responder.reply_from_pool([finish = m_finish, work = std::move(work)] { return (*finish)(work()); });
}

void RestResponder::run_on_pool(std::function<void()> work) const
{
    m_responder.run_on_pool(std::move(work));
}

void RestResponder::post(std::function<void()> work) const
{
    m_responder.post(std::move(work));
}

std::optional<std::map<std::string, std::string>> RouteTable::match(std::string_view pattern, std::string_view path)
{
    if (!pattern.starts_with('/') || !path.starts_with('/'))
        return std::nullopt;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    std::map<std::string, std::string> params;
    while (true) {
        auto pattern_slash = pattern.find('/');
        std::string_view segment_pattern = pattern.substr(0, pattern_slash);
        if (segment_pattern.starts_with('*')) {
            if (path.empty())
                return std::nullopt;
            params.emplace(std::string(segment_pattern.substr(1)), net::percent_decode(path));
            return params;
        }
        auto path_slash = path.find('/');
        std::string decoded;
        std::string_view const segment = net::decoded_segment(path.substr(0, path_slash), decoded);
        if (segment_pattern.starts_with(':')) {
            if (segment.empty())
                return std::nullopt;
            params.emplace(std::string(segment_pattern.substr(1)), std::string(segment));
        } else if (segment != segment_pattern) {
            return std::nullopt;
        }
        bool const pattern_ends = pattern_slash == std::string_view::npos;
        bool const path_ends = path_slash == std::string_view::npos;
        if (pattern_ends || path_ends)
            return pattern_ends && path_ends ? std::optional(std::move(params)) : std::nullopt;
        pattern.remove_prefix(pattern_slash + 1);
        path.remove_prefix(path_slash + 1);
    }
}

std::vector<RestRoute const*> RouteTable::routes_for_path(std::string_view path) const
{
    std::vector<RestRoute const*> found;
    for (auto const& route : m_routes) {
        if (match(route.pattern, path))
            found.push_back(&route);
    }
    return found;
}

namespace {

// The health check's paths: its own, and the one the API document gives it, which clients that follow the
// document call.
constexpr std::string_view HEALTH_PATHS[] = { "/api/v1/health", "/api/health" };

}

void add_health_routes(RouteTable& table)
{
    for (auto path : HEALTH_PATHS)
        table.add("GET", std::string(path), KeyCheck::Open, [](RestContext&, HttpRequest const&) { return rest_api_health(); });
}

std::filesystem::path incoming_bodies_dir(WorkerState const& worker)
{
    return worker.app_data_dir() / state::INCOMING_BODIES_FOLDER;
}

RouteTable rest_route_table()
{
    static constexpr void (*GROUPS[])(RouteTable&) = {
        add_health_routes,
        add_doc_routes,
        add_flow_run_routes,
        add_relay_routes,
        add_files_routes,
        add_gateway_routes,
        add_workflow_routes,
        add_workflow_run_routes,
        add_profile_routes,
        add_queue_routes,
        add_flow_file_routes,
    };
    RouteTable table;
    for (auto add_group : GROUPS)
        add_group(table);
    return table;
}

namespace {

// The path as sent: routes split it into segments before decoding them, so an encoded "/" stays in its
// segment and reaches the handler, which refuses it.
std::string_view routing_path(HttpRequest const& request)
{
    return request.raw_path.empty() ? std::string_view(request.path) : std::string_view(request.raw_path);
}

std::string_view routing_method(HttpRequest const& request)
{
    // HEAD is answered by the GET route, as the server framework does.
    return request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
}

RestRoute const* route_for_method(std::vector<RestRoute const*> const& routes, std::string_view method)
{
    for (auto const* route : routes) {
        if (route->method == method)
            return route;
    }
    return nullptr;
}

std::optional<std::size_t> announced_length(HttpRequest const& request)
{
    auto text = first_header(request.headers, "content-length");
    if (!text)
        return std::nullopt;
    std::size_t length = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return length;
}

// A table pattern in the router's notation: ":name" becomes "{name}", a last "*name" becomes "{*name}".
std::string router_pattern(std::string_view pattern)
{
    std::string converted;
    std::size_t start = 0;
    while (start < pattern.size()) {
        auto const end = std::min(pattern.find('/', start), pattern.size());
        std::string_view const segment = pattern.substr(start, end - start);
        if (segment.starts_with(':'))
            converted.append("{").append(segment.substr(1)).append("}");
        else if (segment.starts_with('*'))
            converted.append("{*").append(segment.substr(1)).append("}");
        else
            converted.append(segment);
        if (end < pattern.size())
            converted.push_back('/');
        start = end + 1;
    }
    return converted;
}

// The methods a path takes, for the Allow header of a 405.
std::string allowed_methods(std::vector<RestRoute const*> const& routes)
{
    std::vector<std::string_view> methods;
    for (auto const* route : routes)
        methods.push_back(route->method);
    return net::allow_header_value(methods);
}

// The server framework's plain rejection of a body past its route's limit, in the framework's own words.
HttpResponse body_too_large()
{
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

// The CORS layer: any method and header, no credentials; the allowed origin is echoed back.
class CorsLayer {
public:
    explicit CorsLayer(std::optional<std::string> public_url)
        : m_public_url(std::move(public_url))
    {
    }

    HttpResponse preflight(HttpRequest const& request) const
    {
        HttpResponse response;
        response.status = 200;
        add_headers(request, response);
        response.headers.emplace_back("Access-Control-Allow-Methods", "*");
        response.headers.emplace_back("Access-Control-Allow-Headers", "*");
        return response;
    }

    HttpResponse apply(HttpRequest const& request, HttpResponse response) const
    {
        add_headers(request, response);
        return response;
    }

private:
    void add_headers(HttpRequest const& request, HttpResponse& response) const
    {
        auto origin = first_header(request.headers, "origin");
        if (origin && cors_allows_origin(*origin, m_public_url))
            response.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
        response.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
    }

    std::optional<std::string> m_public_url;
};

constexpr std::string_view FOREIGN_HOST = "Host not allowed: this API answers only requests addressed to 127.0.0.1, "
                                          "localhost or [::1] with its port, or to the host of its public URL";

// The names this server answers to: the loopback names and the configured host with the port it listens on
// (any address literal when it listens everywhere), and the public URL's host as it is set at this moment.
net::AllowedHosts allowed_hosts(RestContext const& context)
{
    auto const& api = *context.api;
    net::AllowedHosts allowed;
    allowed.port = api.listening_port().value_or(api.port());
    if (!api.host().empty())
        allowed.names.push_back(api.host());
    allowed.any_address = net::is_wildcard_address(api.host());
    if (auto public_url = context.state->public_url().snapshot().value_or(std::nullopt))
        allowed.public_host = net::url_host(*public_url);
    return allowed;
}

}

RestRouter build_rest_api_router(std::shared_ptr<RestContext> context)
{
    auto table = std::make_shared<RouteTable const>(rest_route_table());
    auto cors = std::make_shared<CorsLayer const>(context->state->public_url().snapshot().value_or(std::nullopt));

    RestRouter built;
    // Everything a request can be refused for before its handler is decided here, on its head, so that no
    // refused request has its body read: the host, the path, the key, the method, the body's size.
    built.guard = [context, table, cors](HttpRequest const& request, net::BodyAllowance& body) -> std::optional<HttpResponse> {
        // A request addressed to another name is refused before anything else, preflights included, so a
        // page of another site that rebinds its name to this address reaches no route at all.
        if (!net::is_allowed_host(request.header("Host"), allowed_hosts(*context)))
            return rest_error(403, FOREIGN_HOST);
        if (request.method == "OPTIONS")
            return cors->preflight(request);
        auto routes = table->routes_for_path(routing_path(request));
        if (routes.empty())
            return cors->apply(request, HttpResponse::text(404, "", ""));
        bool const keyed = std::ranges::any_of(routes, [](auto const* route) { return route->key == KeyCheck::Required; });
        if (keyed) {
            if (auto refusal = api_key_middleware(*context->state, request))
                return cors->apply(request, std::move(*refusal));
        }
        // After the key: a client without it learns nothing of which methods a path takes.
        auto const* route = route_for_method(routes, routing_method(request));
        if (!route)
            return cors->apply(request, HttpResponse::text(405, "", "").with_header("Allow", allowed_methods(routes)));
        body.max_bytes = route->max_body_bytes;
        if (route->spool_past_bytes > 0)
            body.spool = net::BodyAllowance::Spool { incoming_bodies_dir(*context->state), route->spool_past_bytes };
        // Only a request that sends a body can be too large; the answer is made for it alone.
        auto const length = announced_length(request);
        if ((length && *length > route->max_body_bytes) || request.header("Transfer-Encoding"))
            body.too_large = cors->apply(request, route->too_large ? route->too_large(*context, request) : body_too_large());
        return std::nullopt;
    };

    // What every routed request goes through before its handler: its route (the path's parameters filled in),
    // the body limit of a body sent without an announced length, and a slot for a long route (held until the
    // reply). The request is taken as it is, never copied: its body may be most of it.
    struct Admitted {
        RestRoute const* route;
        std::shared_ptr<void> slot;
    };
    auto admit = [context, table, cors](HttpRequest& request) -> std::expected<Admitted, HttpResponse> {
        auto routes = table->routes_for_path(routing_path(request));
        if (routes.empty())
            return std::unexpected(cors->apply(request, HttpResponse::text(404, "", "")));
        auto const* route = route_for_method(routes, routing_method(request));
        if (!route)
            return std::unexpected(cors->apply(request, HttpResponse::text(405, "", "")));
        // A body sent without an announced length is only known once read.
        auto const body_size = request.body_file ? request.body_file->size() : request.body.size();
        if (body_size > route->max_body_bytes)
            return std::unexpected(cors->apply(request, body_too_large()));
        std::shared_ptr<void> slot;
        if (route->length == RequestLength::Long && context->api) {
            slot = context->api->long_requests().try_take();
            if (!slot)
                return std::unexpected(cors->apply(request, rest_error(503, TOO_MANY_RUNS)));
        }
        request.path_params = RouteTable::match(route->pattern, routing_path(request)).value_or(std::map<std::string, std::string> {});
        return Admitted { route, std::move(slot) };
    };

    auto dispatch = [context, cors, admit](HttpRequest& request) -> HttpResponse {
        auto admitted = admit(request);
        if (!admitted)
            return std::move(admitted).error();
        auto& [route, slot] = *admitted;
        auto response = route->handler(*context, request);
        // A streamed reply goes on after the handler has returned: its body holds the slot until it ends.
        if (slot && response.stream)
            response.stream->keep_until_end(std::move(slot));
        return cors->apply(request, std::move(response));
    };

    // A route with an asynchronous handler is served on the connection's event loop; its replies pass the
    // same CORS layer, and the slot is held until the reply is given (a streamed one: until it has ended).
    auto dispatch_async = [context, cors, admit, dispatch](HttpRequest request, net::HttpResponder responder) {
        auto admitted = admit(request);
        if (!admitted)
            return responder.reply(std::move(admitted).error());
        auto& [route, slot] = *admitted;
        if (!route->async_handler) {
            slot.reset();
            return responder.reply_from_pool([dispatch, request = std::move(request)]() mutable { return dispatch(request); });
        }
        HttpRequest cors_view;
        cors_view.headers = request.headers;
        auto finish = std::make_shared<RestResponder::Finish const>(
            [cors, cors_view = std::move(cors_view), slot = std::move(slot)](HttpResponse response) {
                if (slot && response.stream)
                    response.stream->keep_until_end(slot);
                return cors->apply(cors_view, std::move(response));
            });
        route->async_handler(context, std::move(request), RestResponder(std::move(responder), std::move(finish)));
    };

    // The health check answers a constant, so it runs on the I/O thread that read the request and saves the
    // hand-over to the handler pool and back that every other route takes.
    for (auto path : HEALTH_PATHS)
        built.router.add("GET", std::string(path), dispatch, net::HandlerThread::Io);
    for (auto const& route : table->routes()) {
        if (route.async_handler)
            built.router.add_async(route.method, router_pattern(route.pattern), dispatch_async);
    }
    for (char const* method : { "GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS" })
        built.router.add(method, "/{*path}", dispatch);
    return built;
}

}
