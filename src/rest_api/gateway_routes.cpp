// The OpenAI-compatible gateway under /v1: models, chat completions, images and chat jobs, each relayed to the
// worker endpoint of the same path while the user has switched the AI API on. The worker runs the flow that a
// request's `model` selects in the browser of the profile bound to the AI API; the gateway only adds that
// profile's browser settings to the POST bodies and copies the worker's `x-zolta-flow` header back. Nothing
// is streamed, retried or kept.

#include <algorithm>

#include <fmt/format.h>

#include "rest_api/origin_rules.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/worker_relay.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

namespace {

constexpr std::string_view ZOLTA_FLOW_HEADER = "x-zolta-flow";

HttpResponse oai_get_proxy(RestContext& context, std::string const& worker_path)
{
    auto& state = *context.state;
    if (auto refusal = ai_api_gate(state))
        return std::move(*refusal);
    if (auto ready = context.ensure_worker(state); !ready)
        return rest_error(503, ready.error());
    // No query string is passed on: the worker's lists take none from the gateway.
    return relay_worker_reply(state.worker_client().get(worker_path));
}

// Adds the browser settings of the profile bound to the AI API, when one is bound and still exists.
std::optional<HttpResponse> apply_bound_profile(WorkerState& state, nlohmann::json& body)
{
    auto bound = state.api_profile_id().snapshot().value_or(std::nullopt);
    if (!bound)
        return std::nullopt;
    auto profiles = state.profiles().snapshot();
    if (!profiles)
        return rest_error(500, "Failed to lock profiles");
    auto profile = std::ranges::find(*profiles, *bound, &ProfileEntry::id);
    if (profile != profiles->end())
        add_profile_browser_settings(body, *profile);
    return std::nullopt;
}

HttpResponse oai_proxy(RestContext& context, std::string const& worker_path, std::string_view raw_body)
{
    auto& state = *context.state;
    if (auto refusal = ai_api_gate(state))
        return std::move(*refusal);
    if (auto ready = context.ensure_worker(state); !ready)
        return rest_error(503, ready.error());
    auto body = read_relay_body(raw_body);
    if (!body)
        return std::move(body).error();
    if (auto refusal = apply_bound_profile(state, *body))
        return std::move(*refusal);

    auto reply = state.worker_client().post_json(worker_path, *body);
    if (!reply)
        return relay_worker_reply(reply);
    auto relayed = decode_worker_json(*reply);
    if (!relayed)
        return rest_error(502, DECODE_FAILURE_MESSAGE);
    // The header is copied only with the worker's JSON answer, and only when it is plain visible ASCII.
    if (auto flow = reply->header(ZOLTA_FLOW_HEADER); flow && is_visible_ascii(*flow))
        relayed->headers.emplace_back(std::string(ZOLTA_FLOW_HEADER), std::string(*flow));
    return std::move(*relayed);
}

HttpResponse rest_oai_models(RestContext& context, HttpRequest const&)
{
    return oai_get_proxy(context, "/v1/models");
}

HttpResponse rest_oai_chat(RestContext& context, HttpRequest const& request)
{
    return oai_proxy(context, "/v1/chat/completions", request.body);
}

HttpResponse rest_oai_images(RestContext& context, HttpRequest const& request)
{
    return oai_proxy(context, "/v1/images/generations", request.body);
}

HttpResponse rest_oai_chat_jobs(RestContext& context, HttpRequest const&)
{
    return oai_get_proxy(context, "/v1/chat/jobs");
}

HttpResponse rest_oai_chat_job(RestContext& context, HttpRequest const& request)
{
    // Checked before the gate, so that a malformed id is refused the same way whether or not the AI API is on.
    std::string_view const job_id = request.path_param("job_id");
    if (!is_valid_relay_id(job_id))
        return rest_error(400, "Invalid job_id");
    return oai_get_proxy(context, fmt::format("/v1/chat/jobs/{}", job_id));
}

}

void add_gateway_routes(RouteTable& table)
{
    table.add("GET", "/v1/models", KeyCheck::Required, rest_oai_models);
    table.add("POST", "/v1/chat/completions", KeyCheck::Required, rest_oai_chat);
    table.add("GET", "/v1/chat/jobs", KeyCheck::Required, rest_oai_chat_jobs);
    table.add("GET", "/v1/chat/jobs/:job_id", KeyCheck::Required, rest_oai_chat_job);
    table.add("POST", "/v1/images/generations", KeyCheck::Required, rest_oai_images);
}

}
