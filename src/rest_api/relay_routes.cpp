// The worker's simple run endpoint and its run history, passed through: GET and POST /run/:id run a flow by
// id on the worker's /run/{id} (a `profile_id` or `profileId` in the body is replaced by that profile's
// browser settings);
// GET /api/v1/executions and GET /api/v1/executions/:run_id read the worker's execution list and one
// execution. The worker's status and JSON body are relayed; nothing in the application changes.
//
// Each is served from its connection's event loop: the check of the worker (which may start it) and the
// reading of the body run on the handler pool, and the call to the worker goes through the asynchronous client
// on the loop, so that a run that takes minutes holds no thread. The blocking handlers, kept beside them,
// answer the same.

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "core/either_stop.h"
#include "net/async_http_client.h"
#include "net/url_text.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/worker_relay.h"
#include "state/worker_state.h"
#include "worker/worker_calls_stop.h"

namespace zolta::rest_api {

namespace {

// The engines of outside browser managers, which can only open a profile they know by its remote id.
constexpr std::array<std::string_view, 3> REMOTE_MANAGER_ENGINES { "adspower", "gologin", "multilogin" };

// Takes `profile_id` and `profileId` (the API document's name) out of the body and, when they named a profile
// by a string, fills in that profile's browser settings; `profile_id` wins when both come, and null counts as
// absent. Answers the refusal when the profile is unknown or cannot be opened by its engine.
std::optional<HttpResponse> apply_named_profile(WorkerState& state, nlohmann::json& body)
{
    nlohmann::json named;
    for (char const* key : { "profile_id", "profileId" }) {
        auto found = body.find(key);
        if (found == body.end())
            continue;
        if (named.is_null())
            named = std::move(*found);
        body.erase(found);
    }
    if (!named.is_string())
        return std::nullopt;
    std::string const profile_id = named.get<std::string>();

    auto profiles = state.profiles().snapshot();
    if (!profiles)
        return rest_error(500, "Failed to lock profiles");
    auto profile = std::ranges::find(*profiles, profile_id, &ProfileEntry::id);
    if (profile == profiles->end())
        return rest_error(404, fmt::format("Profile '{}' not found", profile_id));
    bool const remote_engine = std::ranges::find(REMOTE_MANAGER_ENGINES, profile->browser_type) != REMOTE_MANAGER_ENGINES.end();
    if (remote_engine && !profile->remote_profile_id) {
        return rest_error(400,
            fmt::format("Profile '{}' (engine: {}) has no remote_profile_id set. Configure it in the Profiles page.",
                profile->id, profile->browser_type));
    }
    add_profile_browser_settings(body, *profile);
    return std::nullopt;
}

HttpResponse rest_run_simple(RestContext& context, HttpRequest const& request)
{
    std::string const id(request.path_param("id"));
    if (auto refusal = long_flow_id_refusal(id))
        return std::move(*refusal);
    if (!is_valid_flow_id(id))
        return rest_error(400, "Invalid flow ID");
    auto& state = *context.state;
    if (auto ready = context.ensure_worker(state); !ready)
        return rest_error(503, ready.error());
    auto body = read_relay_body(request.body);
    if (!body)
        return std::move(body).error();
    if (auto refusal = apply_named_profile(state, *body))
        return std::move(*refusal);

    // A client that goes away ends the run, as the worker stops a run whose caller has gone.
    return relay_worker_reply(state.worker_client().post_json("/run/" + encode_path_segment(id), *body, request.client_gone));
}

// The client's query as the worker receives it: each name once, with the last value given for it.
std::string relayed_query(std::multimap<std::string, std::string> const& query)
{
    std::map<std::string, std::string> last_values;
    for (auto const& [name, value] : query)
        last_values[name] = value;
    std::string text;
    for (auto const& [name, value] : last_values) {
        text += text.empty() ? '?' : '&';
        text += net::percent_encode(name);
        text += '=';
        text += net::percent_encode(value);
    }
    return text;
}

HttpResponse rest_list_executions(RestContext& context, HttpRequest const& request)
{
    auto& state = *context.state;
    if (auto ready = context.ensure_worker(state); !ready)
        return rest_error(503, ready.error());
    return relay_worker_reply(state.worker_client().get("/runner/executions" + relayed_query(request.query), request.client_gone));
}

HttpResponse rest_get_execution(RestContext& context, HttpRequest const& request)
{
    std::string const run_id(request.path_param("run_id"));
    if (!is_valid_relay_id(run_id))
        return rest_error(400, "Invalid run_id");
    auto& state = *context.state;
    if (auto ready = context.ensure_worker(state); !ready)
        return rest_error(503, ready.error());
    return relay_worker_reply(state.worker_client().get("/runner/executions/" + encode_path_segment(run_id), request.client_gone));
}

// Sends `call` from the loop once the pool's work is done (from the pool), and answers the worker's reply there. The call ends
// when the client leaves or the application quits, whichever comes first.
void relay_from_loop(RestResponder const& responder, zolta::HttpRequest call, std::stop_token const& client_gone)
{
    auto stop = std::make_shared<EitherStop>(worker_calls_stop(), client_gone);
    call.stop = stop->token();
    responder.post([call = std::move(call), responder, stop]() mutable {
        http_stream_async(responder.executor(), std::move(call),
            HttpStreamHandlers { .done = [responder, stop](HttpResult<zolta::HttpResponse> reply) {
                answer_relayed(responder, std::move(reply), relay_worker_reply);
            } });
    });
}

void rest_run_simple_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    std::string id(request.path_param("id"));
    if (auto refusal = long_flow_id_refusal(id))
        return responder.reply(std::move(*refusal));
    if (!is_valid_flow_id(id))
        return responder.reply(rest_error(400, "Invalid flow ID"));
    responder.run_on_pool([context, request = std::move(request), responder, id = std::move(id)]() mutable {
        auto& state = *context->state;
        if (auto ready = context->ensure_worker(state); !ready)
            return responder.reply(rest_error(503, ready.error()));
        auto body = read_relay_body(request.body);
        std::string().swap(request.body);
        if (!body)
            return responder.reply(std::move(body).error());
        if (auto refusal = apply_named_profile(state, *body))
            return responder.reply(std::move(*refusal));
        auto call = state.worker_client().request(HttpMethod::Post, "/run/" + encode_path_segment(id));
        call.set_json_body(*body);
        body->clear();
        relay_from_loop(responder, std::move(call), request.client_gone);
    });
}

// The GET relays: the worker checked on the pool, then `worker_path` read from the loop.
void relay_get_async(std::shared_ptr<RestContext> context, HttpRequest const& request, RestResponder responder,
    std::string worker_path)
{
    responder.run_on_pool([context, responder, worker_path = std::move(worker_path), client_gone = request.client_gone] {
        auto& state = *context->state;
        if (auto ready = context->ensure_worker(state); !ready)
            return responder.reply(rest_error(503, ready.error()));
        relay_from_loop(responder, state.worker_client().request(HttpMethod::Get, worker_path), client_gone);
    });
}

void rest_list_executions_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    auto path = "/runner/executions" + relayed_query(request.query);
    relay_get_async(std::move(context), request, std::move(responder), std::move(path));
}

void rest_get_execution_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    std::string const run_id(request.path_param("run_id"));
    if (!is_valid_relay_id(run_id))
        return responder.reply(rest_error(400, "Invalid run_id"));
    relay_get_async(std::move(context), request, std::move(responder), "/runner/executions/" + encode_path_segment(run_id));
}

}

void add_relay_routes(RouteTable& table)
{
    table.add("GET", "/run/:id", KeyCheck::Required, rest_run_simple, rest_run_simple_async);
    table.add("POST", "/run/:id", KeyCheck::Required, rest_run_simple, rest_run_simple_async);
    table.add("GET", "/api/v1/executions", KeyCheck::Required, rest_list_executions, rest_list_executions_async);
    table.add("GET", "/api/v1/executions/:run_id", KeyCheck::Required, rest_get_execution, rest_get_execution_async);
}

}
