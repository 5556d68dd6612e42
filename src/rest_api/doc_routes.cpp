// The routes that describe the REST API to outside developers, all open: GET /api/docs (a page that renders
// the API document in the browser), GET /api/docs.json (the status record with its endpoint list, never the
// key) and GET /api/openapi.json (the API document, built afresh for every request).

#include "rest_api/doc_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_doc/openapi_document.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

// The viewer is pinned to one published version and checked against its digest, so that a changed file on
// the delivery network is refused by the browser instead of run on the page.
constexpr std::string_view API_DOCS_PAGE = R"(<!doctype html>
<html>
<head>
<title>Quorvex API</title>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
</head>
<body>
<script id="api-reference" data-url="/api/openapi.json"></script>
<script src="https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.82.1/dist/browser/standalone.js" integrity="sha384-3llXraiLKrfG/eL4517CCzYH4wdaQ+bXhZeTcZKnEyJUu2vwIdsFBOVMa3m5lD4h" crossorigin="anonymous"></script>
</body>
</html>
)";

HttpResponse rest_api_docs_html(RestContext&, HttpRequest const&)
{
    return HttpResponse::text(200, std::string(API_DOCS_PAGE), "text/html; charset=utf-8");
}

HttpResponse rest_api_docs_json(RestContext& context, HttpRequest const&)
{
    auto public_url = context.state->public_url().snapshot().value_or(std::nullopt);
    bool const enabled = context.state->api_enabled().snapshot().value_or(false);
    // The key is never handed over here, so the record reads as if no key were set.
    auto info = context.api->info(std::move(public_url), enabled, std::nullopt);
    return json_reply(200, json::to_json_text(info));
}

HttpResponse rest_api_openapi_json(RestContext& context, HttpRequest const& request)
{
    auto public_url = context.state->public_url().snapshot().value_or(std::nullopt);
    std::string const fallback = public_url ? *public_url : context.api->base_url();
    auto stored_key = context.state->api_key().snapshot().value_or(std::nullopt);
    auto document = build_openapi_spec(external_base_from_headers(request.headers, fallback), stored_key.has_value());
    return json_reply(200, json::dump_json(document));
}

}

std::string external_base_from_headers(net::HttpHeaders const& headers, std::string_view fallback_base)
{
    auto host_header = first_header(headers, "host");
    if (!host_header || !is_visible_ascii(*host_header))
        return std::string(fallback_base);
    auto host = trim(*host_header);
    if (host.empty())
        return std::string(fallback_base);
    std::string_view scheme = "http";
    if (auto proto = first_header(headers, "x-forwarded-proto"); proto && is_visible_ascii(*proto)) {
        auto first = trim(proto->substr(0, proto->find(',')));
        if (!first.empty())
            scheme = first;
    }
    return fmt::format("{}://{}", scheme, host);
}

void add_doc_routes(RouteTable& table)
{
    table.add("GET", "/api/docs", KeyCheck::Open, rest_api_docs_html);
    table.add("GET", "/api/docs.json", KeyCheck::Open, rest_api_docs_json);
    table.add("GET", "/api/openapi.json", KeyCheck::Open, rest_api_openapi_json);
}

}
