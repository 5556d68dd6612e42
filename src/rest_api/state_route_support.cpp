/*
 * Turns a request body into a JSON value or a ready refusal, and builds the target that queue
 * events go through. Both body readers share one template and differ only in the parser they hand
 * it, so the content-type test and the error replies are the same for plain and order-keeping
 * JSON. That test runs before parsing, so a wrong content type gets 415 whatever the body holds.
 */
#include "rest_api/state_route_support.h"

#include <fmt/format.h>

#include "core/text.h"
#include "json/strict_json.h"
#include "rest_api/origin_rules.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

net::HttpResponse body_record_rejection(std::string_view reason)
{
    return net::HttpResponse::text(422,
        fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

namespace {

template<typename Json, typename Parse>
std::expected<Json, net::HttpResponse> read_value_body(net::HttpRequest const& request, Parse const& parse)
{
    auto content_type = first_header(request.headers, "content-type");
    // Parameters after the first `;` are cut off; without one, find gives npos and substr keeps
    // the whole value. A missing header becomes an empty string, which fails the test below.
    // `application/problem+json; charset=utf-8` passes by its `+json` ending.
    auto media_type = content_type ? ascii_lowercase(trim(content_type->substr(0, content_type->find(';')))) : std::string();
    bool const json_type
        = media_type == "application/json" || (media_type.starts_with("application/") && media_type.ends_with("+json"));
    if (!json_type)
        return std::unexpected(net::HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
    auto parsed = parse(request.body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(net::HttpResponse::text(json::request_document_status(parsed.error(), 400),
            fmt::format("Failed to parse the request body as JSON: {}", parsed.error())));
    return std::move(*parsed);
}

}

std::expected<nlohmann::json, net::HttpResponse> read_json_value_body(net::HttpRequest const& request)
{
    return read_value_body<nlohmann::json>(
        request, [](std::string_view text, json::DuplicateKeys keys) { return json::parse_request_json(text, keys); });
}

std::expected<nlohmann::ordered_json, net::HttpResponse> read_ordered_json_value_body(net::HttpRequest const& request)
{
    return read_value_body<nlohmann::ordered_json>(request,
        [](std::string_view text, json::DuplicateKeys keys) { return json::parse_ordered_request_json(text, keys); });
}

QueueEventTarget queue_event_target(RestContext const& context)
{
    // The emitter is captured by copy, so the callback does not need `context` to live on.
    return { .state = *context.state,
        .emit = [emit = context.emit](std::string const& event, nlohmann::ordered_json payload) -> Result<void> {
            if (emit)
                emit(event, std::move(payload));
            return {};
        } };
}

}
