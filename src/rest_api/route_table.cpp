#include "rest_api/route_table.h"

#include <charconv>

#include "rest_api/api_key_check.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

void RouteTable::add(std::string method, std::string pattern, KeyCheck key, RestHandler handler,
    std::size_t max_body_bytes)
{
    m_routes.push_back(RestRoute { std::move(method), std::move(pattern), key, std::move(handler), max_body_bytes });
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
            params.emplace(std::string(segment_pattern.substr(1)), std::string(path));
            return params;
        }
        auto path_slash = path.find('/');
        std::string_view segment = path.substr(0, path_slash);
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

void add_health_routes(RouteTable& table)
{
    table.add("GET", "/api/v1/health", KeyCheck::Open, [](RestContext&, HttpRequest const&) { return rest_api_health(); });
    // The path the API document gives the health check; clients that follow the document call it.
    table.add("GET", "/api/health", KeyCheck::Open, [](RestContext&, HttpRequest const&) { return rest_api_health(); });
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

std::size_t body_limit_for(std::vector<RestRoute const*> const& routes, std::string_view method)
{
    auto const* route = route_for_method(routes, method);
    return route ? route->max_body_bytes : DEFAULT_BODY_LIMIT;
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

HttpResponse body_too_large()
{
    return HttpResponse::text(413, "length limit exceeded");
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

}

RestRouter build_rest_api_router(std::shared_ptr<RestContext> context)
{
    auto table = std::make_shared<RouteTable const>(rest_route_table());
    auto cors = std::make_shared<CorsLayer const>(context->state->public_url().snapshot().value_or(std::nullopt));

    RestRouter built;
    built.guard = [context, table, cors](HttpRequest const& request) -> std::optional<HttpResponse> {
        if (request.method == "OPTIONS")
            return cors->preflight(request);
        auto routes = table->routes_for_path(request.path);
        if (routes.empty())
            return std::nullopt;
        bool const keyed = std::ranges::any_of(routes, [](auto const* route) { return route->key == KeyCheck::Required; });
        if (keyed) {
            if (auto refusal = api_key_middleware(*context->state, request))
                return cors->apply(request, std::move(*refusal));
        }
        auto length = announced_length(request);
        if (length && *length > body_limit_for(routes, routing_method(request)))
            return cors->apply(request, body_too_large());
        return std::nullopt;
    };

    auto dispatch = [context, table, cors](HttpRequest const& incoming) -> HttpResponse {
        auto routes = table->routes_for_path(incoming.path);
        if (routes.empty())
            return cors->apply(incoming, HttpResponse::text(404, "", ""));
        auto const* route = route_for_method(routes, routing_method(incoming));
        if (!route)
            return cors->apply(incoming, HttpResponse::text(405, "", ""));
        // A body sent without an announced length is only known once read.
        if (incoming.body.size() > route->max_body_bytes)
            return cors->apply(incoming, body_too_large());
        HttpRequest request = incoming;
        request.path_params = RouteTable::match(route->pattern, request.path).value_or(std::map<std::string, std::string> {});
        return cors->apply(request, route->handler(*context, request));
    };
    for (char const* method : { "GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS" })
        built.router.add(method, "/{*path}", dispatch);
    return built;
}

}
