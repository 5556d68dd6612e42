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
// Every route is served from its connection's event loop: the gate and the bound profile are read there, a
// worker that has not answered lately is checked on the pool (which may start it), a large body is read and
// written again on the runtime's pool, and the call to the worker goes through the asynchronous client on the
// loop (async_http_client.h), so that no thread waits while the worker works. The blocking handlers, kept
// beside them, answer the same.

#include <algorithm>
#include <expected>

#include <fmt/format.h>

#include "core/either_stop.h"
#include "core/runtime.h"
#include "json/strict_json.h"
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
    return relay_post(context, request, std::string(CHAT_COMPLETIONS_PATH), *body);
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


// The asynchronous forms of the routes above, which answer the same from the connection's event loop.

// A call to the worker from the loop that ends when the client leaves or the application quits, whichever
// comes first.
void call_worker_from_loop(std::shared_ptr<RestContext> const& context, RestResponder const& responder,
    zolta::HttpRequest call, std::string path, std::stop_token const& client_gone,
    HttpResponse (*relay)(HttpResult<zolta::HttpResponse> const& reply))
{
    auto stop = std::make_shared<EitherStop>(worker_calls_stop(), client_gone);
    call.stop = stop->token();
    exchange_with_worker_async(context, relay_loop_of(responder), std::move(call), std::move(path),
        [responder, stop, relay](std::expected<HttpResult<zolta::HttpResponse>, HttpResponse> outcome) {
            if (!outcome)
                return responder.reply(std::move(outcome).error());
            answer_relayed(responder, std::move(*outcome), relay);
        });
}

void oai_get_proxy_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder,
    std::string worker_path)
{
    if (auto refusal = ai_api_gate(*context->state))
        return responder.reply(std::move(*refusal));
    auto loop = relay_loop_of(responder);
    when_worker_ready(
        context, loop,
        [context, responder, worker_path = std::move(worker_path), client_gone = request.client_gone] {
            auto call = context->state->worker_client().request(HttpMethod::Get, worker_path);
            call_worker_from_loop(context, responder, std::move(call), worker_path, client_gone, relay_worker_reply);
        },
        [responder](HttpResponse refusal) { responder.reply(std::move(refusal)); });
}

// A POST body as it goes to the worker: serialized, and what the relay must know of it.
struct WorkerBody {
    std::string text;
    bool asks_for_stream { false };
    std::string model;
};

// Reads the client's body and writes the worker's. Each form is let go as soon as the next exists: a prompt
// can be large, and it is held once at a time.
std::expected<WorkerBody, HttpResponse> worker_body_of(WorkerState& state, std::string raw_body)
{
    auto body = read_relay_body(raw_body);
    std::string().swap(raw_body);
    if (!body)
        return std::unexpected(std::move(body).error());
    if (auto refusal = apply_bound_profile(state, *body))
        return std::unexpected(std::move(*refusal));
    WorkerBody prepared;
    prepared.asks_for_stream = asks_for_stream(*body);
    prepared.model = requested_model(*body);
    prepared.text = json::dump_json(*body);
    return prepared;
}

// The steps every POST relay takes before the worker is called (prepare_post_body), from the loop: `next` gets
// the serialized body on the loop. The body is read and written again on the loop when it is small, else on the
// runtime's pool, which bounds the threads that do it whatever the number of clients. A client that has gone by
// then gets nothing more: its body is not read at all.
void with_worker_body(std::shared_ptr<RestContext> const& context, RestResponder const& responder, HttpRequest request,
    std::function<void(WorkerBody body, std::stop_token const& client_gone)> next)
{
    auto refused = [responder](HttpResponse refusal) { responder.reply(std::move(refusal)); };
    auto loop = relay_loop_of(responder);
    when_worker_ready(
        context, loop,
        [context, responder, raw_body = std::move(request.body), client_gone = request.client_gone, next = std::move(next)]() mutable {
            if (client_gone.stop_requested())
                return;
            if (raw_body.size() <= MAX_LOOP_JSON_BYTES || !context->runtime) {
                auto prepared = worker_body_of(*context->state, std::move(raw_body));
                if (!prepared)
                    return responder.reply(std::move(prepared).error());
                return next(std::move(*prepared), client_gone);
            }
            context->runtime->spawn([context, responder, raw_body = std::move(raw_body), client_gone, next = std::move(next)]() mutable {
                if (client_gone.stop_requested())
                    return;
                auto prepared = worker_body_of(*context->state, std::move(raw_body));
                if (!prepared)
                    return responder.reply(std::move(prepared).error());
                responder.post([next = std::move(next), prepared = std::move(*prepared), client_gone]() mutable {
                    next(std::move(prepared), client_gone);
                });
            });
        },
        std::move(refused));
}

void oai_proxy_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder,
    std::string worker_path)
{
    if (auto refusal = ai_api_gate(*context->state))
        return responder.reply(std::move(*refusal));
    with_worker_body(context, responder, std::move(request),
        [context, responder, worker_path = std::move(worker_path)](WorkerBody body, std::stop_token const& client_gone) {
            auto call = context->state->worker_client().request(HttpMethod::Post, worker_path);
            set_serialized_json_body(call, std::move(body.text));
            call_worker_from_loop(context, responder, std::move(call), worker_path, client_gone, relay_post_reply);
        });
}

void rest_oai_models_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    oai_get_proxy_async(std::move(context), std::move(request), std::move(responder), "/v1/models");
}

void rest_oai_chat_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    if (auto refusal = ai_api_gate(*context->state))
        return responder.reply(std::move(*refusal));
    with_worker_body(context, responder, std::move(request),
        [context, responder](WorkerBody body, std::stop_token const& client_gone) {
            auto call = context->state->worker_client().request(HttpMethod::Post, CHAT_COMPLETIONS_PATH);
            set_serialized_json_body(call, std::move(body.text));
            if (!body.asks_for_stream) {
                return call_worker_from_loop(context, responder, std::move(call), std::string(CHAT_COMPLETIONS_PATH),
                    client_gone, relay_post_reply);
            }
            start_chat_stream(context, relay_loop_of(responder), std::move(call), std::move(body.model), client_gone,
                [responder](HttpResponse answer) { responder.reply(std::move(answer)); });
        });
}

void rest_oai_images_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    oai_proxy_async(std::move(context), std::move(request), std::move(responder), "/v1/images/generations");
}

void rest_oai_chat_jobs_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    oai_get_proxy_async(std::move(context), std::move(request), std::move(responder), "/v1/chat/jobs");
}

void rest_oai_chat_job_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    std::string_view const job_id = request.path_param("job_id");
    if (!is_valid_relay_id(job_id))
        return responder.reply(rest_error(400, "Invalid job_id"));
    auto path = fmt::format("/v1/chat/jobs/{}", job_id);
    oai_get_proxy_async(std::move(context), std::move(request), std::move(responder), std::move(path));
}

}

void add_gateway_routes(RouteTable& table)
{
    table.add("GET", "/v1/models", KeyCheck::Required, rest_oai_models, rest_oai_models_async);
    table.add("POST", "/v1/chat/completions", KeyCheck::Required, rest_oai_chat, rest_oai_chat_async);
    table.add("GET", "/v1/chat/jobs", KeyCheck::Required, rest_oai_chat_jobs, rest_oai_chat_jobs_async);
    table.add("GET", "/v1/chat/jobs/:job_id", KeyCheck::Required, rest_oai_chat_job, rest_oai_chat_job_async);
    table.add("POST", "/v1/images/generations", KeyCheck::Required, rest_oai_images, rest_oai_images_async);
}

}
