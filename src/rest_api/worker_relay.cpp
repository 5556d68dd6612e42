/*
 * Carries requests to the worker and its answers back, in a blocking form and in a form driven
 * from an event loop. Both follow one course: send, and if nothing could be sent, check the
 * worker, address the request anew and send it once more. Each noted answer refreshes the time
 * that lets the next relay skip the worker check. In the loop form, blocking steps go through
 * `to_pool` and their results return through `to_loop`, so the state of a relay is touched on its
 * loop. Replies are then turned into REST replies by the small functions in the first half.
 */
#include "rest_api/worker_relay.h"

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/runtime.h"

#include "core/text.h"
#include "json/strict_json.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_replies.h"
#include "state/profile_records.h"
#include "state/worker_state.h"
#include "worker/worker_lines.h"

namespace zolta::rest_api {

namespace {

constexpr std::size_t MAX_RELAY_ID_LENGTH = 128;

// The engines whose browser data lives in the profile's own folder.
constexpr std::array<std::string_view, 2> LOCAL_DATA_ENGINES { "cloak", "chrome-cdp" };

void add_if_absent(nlohmann::json& body, char const* key, nlohmann::json value)
{
    if (!body.contains(key))
        body[key] = std::move(value);
}

}

std::expected<nlohmann::json, net::HttpResponse> read_relay_body(std::string_view body)
{
    if (body.empty())
        return nlohmann::json::object();
    // A repeated key keeps its later value: `{"a":1,"a":2}` is read as `a` = 2.
    auto parsed = json::parse_request_json(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(rest_error(json::request_document_status(parsed.error(), 400), parsed.error()));
    if (!parsed->is_object())
        return std::unexpected(rest_error(400, "Body must be a JSON object"));
    return std::move(*parsed);
}

void add_profile_browser_settings(nlohmann::json& body, ProfileEntry const& profile)
{
    add_if_absent(body, "browser_type", profile.browser_type);
    if (profile.remote_api_url)
        add_if_absent(body, "remote_api_url", *profile.remote_api_url);
    if (profile.remote_profile_id)
        add_if_absent(body, "remote_profile_id", *profile.remote_profile_id);
    // For other engines `profile_dir` is left out even though the profile has the field.
    if (std::ranges::find(LOCAL_DATA_ENGINES, profile.browser_type) != LOCAL_DATA_ENGINES.end())
        add_if_absent(body, "profile_dir", profile.profile_dir);
    if (profile.headless_override)
        add_if_absent(body, "headless", *profile.headless_override);
}

bool is_valid_relay_id(std::string_view id)
{
    // The empty case needs its own test, because all_of is true for an empty range. The allowed
    // bytes include no slash, dot or percent sign, so an id such as `a/b` or `..` is refused and a
    // valid one stays a single path segment.
    if (id.empty() || id.size() > MAX_RELAY_ID_LENGTH)
        return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<net::HttpResponse> decode_worker_json(zolta::HttpResponse const& reply)
{
    int const status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
    auto parsed = parse_worker_json(reply.body);
    if (!parsed)
        return std::nullopt;
    return json_reply(status, json::dump_json(*parsed));
}

net::HttpResponse proxy_json(zolta::HttpResponse const& reply)
{
    if (auto relayed = decode_worker_json(reply))
        return std::move(*relayed);
    return rest_error(502, DECODE_FAILURE_MESSAGE);
}

std::optional<std::string> zolta_flow_header(std::vector<HttpHeader> const& headers)
{
    for (auto const& header : headers) {
        if (!equals_ignoring_ascii_case(header.name, ZOLTA_FLOW_HEADER))
            continue;
        // The first header of this name decides: if its value is unfit, later ones are not looked
        // at.
        if (!is_visible_ascii(header.value))
            return std::nullopt;
        return header.value;
    }
    return std::nullopt;
}

net::HttpResponse proxy_json_with_flow(zolta::HttpResponse const& reply)
{
    auto relayed = decode_worker_json(reply);
    if (!relayed)
        return rest_error(502, DECODE_FAILURE_MESSAGE);
    if (auto flow = zolta_flow_header(reply.headers))
        relayed->headers.emplace_back(std::string(ZOLTA_FLOW_HEADER), std::move(*flow));
    return std::move(*relayed);
}

net::HttpResponse relay_worker_reply(HttpResult<zolta::HttpResponse> const& reply)
{
    if (reply)
        return proxy_json(*reply);
    auto const& error = reply.error();
    // A reply whose head arrived but whose body broke off is a reading failure, not a sending one.
    if (error.has_answer())
        return rest_error(502, fmt::format("{}: {}", DECODE_FAILURE_MESSAGE, error.message));
    return rest_error(502, fmt::format("error sending request: {}", error.message));
}

std::optional<net::HttpResponse> refusal_unless_worker_ready(RestContext& context)
{
    if (context.state->worker_answered_within(WORKER_ANSWER_FRESHNESS))
        return std::nullopt;
    if (auto ready = context.ensure_worker(*context.state); !ready)
        return rest_error(503, ready.error());
    return std::nullopt;
}

std::expected<HttpResult<zolta::HttpResponse>, net::HttpResponse> exchange_with_worker(RestContext& context,
    WorkerExchange const& exchange)
{
    auto& state = *context.state;
    auto reply = exchange(state.worker_client());
    // Only a request that was never sent is repeated. Repeating one that broke off later could
    // make the worker do the same work twice.
    if (!reply && reply.error().never_sent) {
        // The context's check is called directly, without the freshness test of
        // refusal_unless_worker_ready: a recent answer says nothing once a connection has failed,
        // and the test could skip the restart.
        if (auto ready = context.ensure_worker(state); !ready)
            return std::unexpected(rest_error(503, ready.error()));
        // The client is fetched again rather than kept from the first try, since a restarted
        // worker may have another address. A second failure is returned as it is.
        reply = exchange(state.worker_client());
    }
    note_worker_reply(state, reply);
    return reply;
}

void note_worker_reply(WorkerState& state, HttpResult<zolta::HttpResponse> const& reply)
{
    if (reply || reply.error().has_answer())
        state.note_worker_answered();
}

RelayLoop relay_loop_of(RestResponder const& responder)
{
    // The responder is captured by copy, so the returned loop does not depend on the caller's
    // reference.
    return RelayLoop { responder.executor(), [responder](std::function<void()> work) { responder.run_on_pool(std::move(work)); },
        responder.loop_poster() };
}

RelayLoop runtime_relay_loop(RestContext const& context)
{
    Runtime* runtime = context.runtime;
    // The strand runs its handlers one at a time though the runtime's pool may have several
    // threads, so a relay's steps do not overlap. `to_loop` must post to this same strand for that
    // to hold.
    boost::asio::any_io_executor strand = boost::asio::make_strand(runtime->executor());
    return RelayLoop { strand,
        [runtime](std::function<void()> work) {
            // The stop token is not passed on, so `work` is not told of a stop. The runtime is
            // held as a plain pointer and must outlive the loop made here.
            runtime->spawn_blocking([work = std::move(work)](std::stop_token) { work(); });
        },
        [strand](std::function<void()> work) { boost::asio::post(strand, std::move(work)); } };
}

void when_worker_ready(std::shared_ptr<RestContext> const& context, RelayLoop const& loop, std::function<void()> next,
    std::function<void(net::HttpResponse)> refused)
{
    // On this path `next` runs before the function returns, so the caller must already be on the
    // loop and have its state ready.
    if (context->state->worker_answered_within(WORKER_ANSWER_FRESHNESS))
        return next();
    // The context is held by shared pointer and `to_loop` is copied out, because the caller's
    // references may be gone when the pool gets to this work. Exactly one of `next` and `refused`
    // is called once the result is back on the loop.
    loop.to_pool([context, to_loop = loop.to_loop, next = std::move(next), refused = std::move(refused)] {
        auto refusal = refusal_unless_worker_ready(*context);
        to_loop([next, refused, refusal = std::move(refusal)]() mutable {
            if (refusal)
                return refused(std::move(*refusal));
            next();
        });
    });
}

namespace {

// `unsent` for `path` on the worker that `client` reaches now, with its own headers, body and stop.
zolta::HttpRequest readdressed(WorkerClient const& client, zolta::HttpRequest unsent, std::string const& path)
{
    // The new request starts with the headers the client makes for the present worker; the old
    // ones only fill in names that are missing, ignoring case. Copying them all would bring back
    // values made for the earlier worker. As added headers count as present too, a name repeated
    // among the old ones is kept once, with its first value.
    auto again = client.request(unsent.method, path);
    for (auto& header : unsent.headers) {
        bool const known = std::ranges::any_of(again.headers,
            [&](HttpHeader const& present) { return equals_ignoring_ascii_case(present.name, header.name); });
        if (!known)
            again.headers.push_back(std::move(header));
    }
    again.body = std::move(unsent.body);
    again.stop = std::move(unsent.stop);
    again.timeout = unsent.timeout;
    again.max_body_bytes = unsent.max_body_bytes;
    return again;
}

// One exchange_with_worker_async: the call in progress, and whether it was sent once more already.
struct LoopExchange : std::enable_shared_from_this<LoopExchange> {
    std::shared_ptr<RestContext> context;
    RelayLoop loop;
    // Kept apart from the request because a second send builds its address anew from this path.
    std::string path;
    WorkerExchangeDone done;
    std::shared_ptr<HttpStreamCall> call {};
    bool retried { false };

    void send(zolta::HttpRequest request)
    {
        // The handler owns a share of this exchange, which keeps it alive after
        // exchange_with_worker_async has returned. shared_from_this works only on an object held
        // by a shared pointer, hence the make_shared there.
        call = http_stream_async(loop.executor, std::move(request),
            HttpStreamHandlers { .done = [self = shared_from_this()](HttpResult<zolta::HttpResponse> reply) {
                self->on_reply(std::move(reply));
            } });
    }

    void on_reply(HttpResult<zolta::HttpResponse> reply)
    {
        // The ended call is moved to a local first: it must live long enough to give back its
        // unsent request, while `call` is free for the next send.
        auto const ended = std::exchange(call, nullptr);
        // `retried` limits an exchange to two sends. A second failure, or a call with no request
        // to give back, falls through and reaches `done` as the outcome.
        if (!reply && reply.error().never_sent && !retried) {
            if (auto unsent = ended->take_unsent_request()) {
                retried = true;
                return recheck_worker_then(context, loop, std::move(*unsent), path,
                    [self = shared_from_this()](std::expected<zolta::HttpRequest, net::HttpResponse> again) {
                        // The 503 goes straight to `done` and is not noted, as no worker answered.
                        if (!again)
                            return self->done(std::unexpected(std::move(again).error()));
                        self->send(std::move(*again));
                    });
            }
        }
        note_worker_reply(*context->state, reply);
        done(std::move(reply));
    }
};

}

void recheck_worker_then(std::shared_ptr<RestContext> const& context, RelayLoop const& loop, zolta::HttpRequest unsent,
    std::string path, Readdressed then)
{
    loop.to_pool([context, to_loop = loop.to_loop, unsent = std::move(unsent), path = std::move(path),
                     then = std::move(then)]() mutable {
        std::expected<zolta::HttpRequest, net::HttpResponse> again;
        // The check must come before worker_client() is read, so that the request is addressed to
        // the worker that runs after a restart. As in exchange_with_worker, the freshness test is
        // passed by.
        if (auto ready = context->ensure_worker(*context->state); !ready)
            again = std::unexpected(rest_error(503, ready.error()));
        else
            again = readdressed(context->state->worker_client(), std::move(unsent), path);
        to_loop([then = std::move(then), again = std::move(again)]() mutable { then(std::move(again)); });
    });
}

void exchange_with_worker_async(std::shared_ptr<RestContext> const& context, RelayLoop const& loop, zolta::HttpRequest request,
    std::string path, WorkerExchangeDone done)
{
    // All members are set before send, whose handler reads them. After that the exchange belongs
    // to its pending callbacks and ends with the last of them.
    auto exchange = std::make_shared<LoopExchange>();
    exchange->context = context;
    exchange->loop = loop;
    exchange->path = std::move(path);
    exchange->done = std::move(done);
    exchange->send(std::move(request));
}

void answer_relayed(RestResponder const& responder, HttpResult<zolta::HttpResponse> reply, WorkerReplyRelay relay)
{
    // A failed exchange has no body to measure and is answered on the loop. The limit is
    // inclusive: 65536 bytes stay on the loop, 65537 go to the pool, where the reply is moved into
    // the task.
    if (reply && reply->body.size() > MAX_LOOP_JSON_BYTES)
        return responder.reply_from_pool([reply = std::move(reply), relay] { return relay(reply); });
    responder.reply(relay(reply));
}

void set_serialized_json_body(zolta::HttpRequest& request, std::string serialized)
{
    request.body = std::move(serialized);
    request.set_header("Content-Type", "application/json");
}

}
