// The OpenAI-compatible gateway under /v1: models, chat completions, images and chat jobs, each relayed to the
// worker endpoint of the same path while the user has switched the AI API on. The worker runs the flow that a
// request's `model` selects in the browser of the profile bound to the AI API; the gateway only adds that
// profile's browser settings to the POST bodies and copies the worker's `x-zolta-flow` header back. A chat
// completion asked for with "stream": true is answered as server-sent events (chat_stream_relay.h); every
// other answer is the worker's JSON. Nothing is kept.
//
// The worker is asked for its health only when it has not answered a relayed call for a few seconds; a call
// whose connection is refused (the worker ended or moved since) checks it then, starting it again, and is sent
// once more, since nothing of it reached anyone. A client that goes away ends its call to the worker.
//
// A plain chat completion to a worker that answered lately is relayed from the connection's own event loop
// (async_http_client.h), which spares the hand-over to the handler pool and back; everything else about it
// (the gate's refusal, a worker to check, a body to refuse, a stream, a worker that refuses the connection)
// takes the blocking path on the pool, which answers exactly as for the other routes.

#include <algorithm>
#include <expected>

#include <fmt/format.h>

#include "core/either_stop.h"
#include "net/async_http_client.h"
#include "rest_api/chat_stream_relay.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/worker_relay.h"
#include "state/worker_state.h"
#include "worker/worker_calls_stop.h"

namespace zolta::rest_api {

namespace {

constexpr char const* CHAT_PATH = "/v1/chat/completions";
// The largest chat body, and the largest worker answer, read and written again on the event loop: a larger one
// would hold up the other connections of that loop, so it is handled on the pool.
constexpr std::size_t MAX_LOOP_CHAT_BODY = 64 * 1024;

HttpResponse oai_get_proxy(RestContext& context, HttpRequest const& request, std::string const& worker_path)
{
    if (auto refusal = ai_api_gate(*context.state))
        return std::move(*refusal);
    if (auto refusal = refusal_unless_worker_ready(context))
        return std::move(*refusal);
    // No query string is passed on: the worker's lists take none from the gateway.
    auto reply = exchange_with_worker(context,
        [&](WorkerClient const& client) { return client.get(worker_path, request.client_gone); });
    if (!reply)
        return std::move(reply).error();
    return relay_worker_reply(*reply);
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

// The steps every POST relay takes before the worker is called: the gate, a running worker, a JSON object
// body and the bound profile's browser settings. Answers the body to send or the refusal.
std::expected<nlohmann::json, HttpResponse> prepare_post_body(RestContext& context, std::string_view raw_body)
{
    auto& state = *context.state;
    if (auto refusal = ai_api_gate(state))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = refusal_unless_worker_ready(context))
        return std::unexpected(std::move(*refusal));
    auto body = read_relay_body(raw_body);
    if (!body)
        return body;
    if (auto refusal = apply_bound_profile(state, *body))
        return std::unexpected(std::move(*refusal));
    return body;
}

// The reply to a POST the worker was sent: its JSON with the flow header, or the failure to reach it.
HttpResponse relay_post_reply(HttpResult<zolta::HttpResponse> const& reply)
{
    if (!reply)
        return relay_worker_reply(reply);
    // The header is copied only with the worker's JSON answer, and only when it is plain visible ASCII.
    return proxy_json_with_flow(*reply);
}

HttpResponse relay_post(RestContext& context, HttpRequest const& request, std::string const& worker_path,
    nlohmann::json const& body)
{
    auto reply = exchange_with_worker(context,
        [&](WorkerClient const& client) { return client.post_json(worker_path, body, request.client_gone); });
    if (!reply)
        return std::move(reply).error();
    return relay_post_reply(*reply);
}

HttpResponse oai_proxy(RestContext& context, HttpRequest const& request, std::string const& worker_path)
{
    auto body = prepare_post_body(context, request.body);
    if (!body)
        return std::move(body).error();
    return relay_post(context, request, worker_path, *body);
}

// OpenAI clients ask for a stream with the boolean true; anything else gets the whole answer.
bool asks_for_stream(nlohmann::json const& body)
{
    auto stream = body.find("stream");
    return stream != body.end() && stream->is_boolean() && stream->get<bool>();
}

HttpResponse rest_oai_models(RestContext& context, HttpRequest const& request)
{
    return oai_get_proxy(context, request, "/v1/models");
}

HttpResponse rest_oai_chat(RestContext& context, HttpRequest const& request)
{
    auto body = prepare_post_body(context, request.body);
    if (!body)
        return std::move(body).error();
    if (asks_for_stream(*body))
        return relay_chat_stream(context, request, *body);
    return relay_post(context, request, CHAT_PATH, *body);
}

// Relays a plain chat completion from the connection's event loop when it can go straight to a worker that
// answered lately; anything else goes to rest_oai_chat on the pool, before or after the try.
void rest_oai_chat_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    auto& state = *context->state;
    std::optional<nlohmann::json> body;
    if (request.body.size() <= MAX_LOOP_CHAT_BODY && !ai_api_gate(state)
        && state.worker_answered_within(WORKER_ANSWER_FRESHNESS)) {
        auto read = read_relay_body(request.body);
        if (read && !asks_for_stream(*read) && !apply_bound_profile(state, *read))
            body = std::move(*read);
    }
    if (!body)
        return responder.reply_from_pool(
            [context, request = std::move(request)] { return rest_oai_chat(*context, request); });

    auto call = state.worker_client().request(HttpMethod::Post, CHAT_PATH);
    call.set_json_body(*body);
    // The call ends when the client leaves or the application quits, whichever comes first.
    auto stop = std::make_shared<EitherStop>(worker_calls_stop(), request.client_gone);
    call.stop = stop->token();
    http_send_async(responder.executor(), std::move(call),
        [context, request = std::move(request), body = std::move(*body), responder, stop](
            HttpResult<zolta::HttpResponse> reply) mutable {
            try {
                // Nothing reached the worker (it ended or moved since it last answered): the blocking path
                // checks it, starting it again, and sends the call once more.
                if (!reply && (reply.error().never_sent || reply.error().kind == HttpErrorKind::InvalidRequest)) {
                    return responder.reply_from_pool(
                        [context, request = std::move(request), body = std::move(body)] {
                            return relay_post(*context, request, CHAT_PATH, body);
                        });
                }
                note_worker_reply(*context->state, reply);
                if (reply && reply->body.size() > MAX_LOOP_CHAT_BODY) {
                    return responder.reply_from_pool(
                        [reply = std::move(reply)] { return relay_post_reply(reply); });
                }
                responder.reply(relay_post_reply(reply));
            } catch (...) {
                responder.reply(rest_error(500, "Internal Server Error"));
            }
        });
}

HttpResponse rest_oai_images(RestContext& context, HttpRequest const& request)
{
    return oai_proxy(context, request, "/v1/images/generations");
}

HttpResponse rest_oai_chat_jobs(RestContext& context, HttpRequest const& request)
{
    return oai_get_proxy(context, request, "/v1/chat/jobs");
}

HttpResponse rest_oai_chat_job(RestContext& context, HttpRequest const& request)
{
    // Checked before the gate, so that a malformed id is refused the same way whether or not the AI API is on.
    std::string_view const job_id = request.path_param("job_id");
    if (!is_valid_relay_id(job_id))
        return rest_error(400, "Invalid job_id");
    return oai_get_proxy(context, request, fmt::format("/v1/chat/jobs/{}", job_id));
}

}

void add_gateway_routes(RouteTable& table)
{
    table.add("GET", "/v1/models", KeyCheck::Required, rest_oai_models);
    table.add("POST", "/v1/chat/completions", KeyCheck::Required, rest_oai_chat, rest_oai_chat_async);
    table.add("GET", "/v1/chat/jobs", KeyCheck::Required, rest_oai_chat_jobs);
    table.add("GET", "/v1/chat/jobs/:job_id", KeyCheck::Required, rest_oai_chat_job);
    table.add("POST", "/v1/images/generations", KeyCheck::Required, rest_oai_images);
}

}
