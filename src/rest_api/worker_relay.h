#pragma once

// What the routes that pass requests through to the worker share (the simple run and execution routes, and the
// OpenAI-compatible gateway): reading the client's JSON object body, filling in a profile's browser settings,
// checking the ids that go into worker paths, and turning the worker's reply into the REST reply.
//
// A relayed reply carries the worker's status and the worker's JSON body read and written again, members
// sorted by name; only the route's own refusals and failures to reach the worker use the REST error body.
//
// Relays that wait on the worker for long (a run, a stream, a chat) answer from their connection's event loop:
// the call to the worker goes through the asynchronous client there, and only what blocks (the disk, a check
// of the worker, which may start it) goes to a pool, from which the relay comes back to its loop. No thread
// waits while the worker works or a client reads.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "net/async_http_client.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "rest_api/rest_context.h"
#include "rest_api/route_table.h"
#include "worker/worker_client.h"

namespace zolta {
struct ProfileEntry;
class WorkerState;
}

namespace zolta::rest_api {

// A raw request body as the relays read it: no bytes count as the empty object; otherwise it must be JSON
// (400 with the reader's description of the fault) whose top-level value is an object (400 "Body must be a
// JSON object").
std::expected<nlohmann::json, net::HttpResponse> read_relay_body(std::string_view body);

// Adds the profile's browser settings to a worker request body, each member only when the body has no member
// of that name (whatever its value, null included): `browser_type`; `remote_api_url` and `remote_profile_id`
// when the profile has them; `profile_dir` for the engines that keep their browser data in it ("cloak",
// "chrome-cdp"); `headless` when the profile overrides it.
void add_profile_browser_settings(nlohmann::json& body, ProfileEntry const& profile);

// True for 1 to 128 bytes, each an ASCII letter, an ASCII digit, "_" or "-": the ids that the relays put into
// worker paths.
bool is_valid_relay_id(std::string_view id);

inline constexpr std::string_view DECODE_FAILURE_MESSAGE = "error decoding response body";

// The worker's status (500 when it lies outside 100 to 999) with the worker's body parsed and written again
// as JSON; nothing when the body is not JSON.
std::optional<net::HttpResponse> decode_worker_json(zolta::HttpResponse const& reply);

// The REST reply for a worker reply whose whole body was read: decode_worker_json, or 502 "error decoding
// response body" when the body is not JSON.
net::HttpResponse proxy_json(zolta::HttpResponse const& reply);

inline constexpr std::string_view ZOLTA_FLOW_HEADER = "x-zolta-flow";

// The first `x-zolta-flow` header of a worker reply, when every byte of it is a tab or plain visible ASCII:
// the only form in which the gateway passes it on.
std::optional<std::string> zolta_flow_header(std::vector<HttpHeader> const& headers);

// proxy_json with the worker's `x-zolta-flow` header copied onto the relayed JSON (never onto the 502).
net::HttpResponse proxy_json_with_flow(zolta::HttpResponse const& reply);

// The REST reply for a worker exchange: proxy_json of the reply, or 502 with the HTTP client's description
// when the request could not be sent, no reply came or the reply's body could not be read.
net::HttpResponse relay_worker_reply(HttpResult<zolta::HttpResponse> const& reply);

// How long after the worker's last relayed answer a relay takes it for running without asking for its health.
inline constexpr std::chrono::milliseconds WORKER_ANSWER_FRESHNESS { 5000 };

// Makes sure a worker runs before a relay calls it: at once when it answered a relayed call within
// WORKER_ANSWER_FRESHNESS, else through the context's check, which starts it when it is down. Answers the 503
// refusal with the check's text when it fails.
std::optional<net::HttpResponse> refusal_unless_worker_ready(RestContext& context);

// Notes a worker reply for refusal_unless_worker_ready when the worker answered at all (a head arrived).
void note_worker_reply(WorkerState& state, HttpResult<zolta::HttpResponse> const& reply);

// One exchange with the worker through the client of the moment (a restarted worker may listen on another port).
using WorkerExchange = std::function<HttpResult<zolta::HttpResponse>(WorkerClient const& client)>;

// Runs `exchange`. When no connection to the worker could be made, so nothing was sent (the worker ended or
// moved since it last answered), the worker is checked through the context, which starts it again, and the
// exchange runs once more. Answers the last exchange's outcome, or the 503 refusal when the worker could not be
// started; every answer the worker gives is noted for refusal_unless_worker_ready.
std::expected<HttpResult<zolta::HttpResponse>, net::HttpResponse> exchange_with_worker(RestContext& context,
    WorkerExchange const& exchange);

// Where a relay runs: its event loop, and a pool for the work that blocks.
struct RelayLoop {
    // The loop, where the relay's calls to the worker run.
    boost::asio::any_io_executor executor;
    // Runs `work` where it may block. It holds the answer owed (and a route's long-request slot): a relay that
    // goes on after its answer lets it go then.
    std::function<void(std::function<void()> work)> to_pool;
    // Runs `work` on the loop, from any thread: the way back from the pool (dropped once the loop's server has
    // begun to stop).
    std::function<void(std::function<void()> work)> to_loop;
};

// The loop of a route served on its connection's event loop; the pool is the server's handler pool.
RelayLoop relay_loop_of(RestResponder const& responder);

// For a handler that runs on the pool and waits for the relay it starts: a strand of the runtime's pool, with
// the runtime's blocking tasks for the work that blocks.
RelayLoop runtime_relay_loop(RestContext const& context);

// Runs `next` on the loop once a worker runs: at once when it answered a relayed call within
// WORKER_ANSWER_FRESHNESS, else after the context's check on the pool (refusal_unless_worker_ready), whose 503
// goes to `refused` instead.
void when_worker_ready(std::shared_ptr<RestContext> const& context, RelayLoop const& loop, std::function<void()> next,
    std::function<void(net::HttpResponse)> refused);

// For a call from a loop that could not be sent (HttpError::never_sent: the worker ended or moved since it last
// answered): checks the worker on the pool through the context, which starts it again, and hands `unsent` back
// on the loop addressed to the worker of the moment (its `path` there, its body and stop kept) for sending once
// more; or the 503 refusal when the worker could not be started.
using Readdressed = std::function<void(std::expected<zolta::HttpRequest, net::HttpResponse> request)>;
void recheck_worker_then(std::shared_ptr<RestContext> const& context, RelayLoop const& loop, zolta::HttpRequest unsent,
    std::string path, Readdressed then);

// exchange_with_worker from a loop: sends `request` (for `path` on the worker) with the asynchronous client,
// sends it once more after a check of the worker when it could not be sent, and hands the last outcome (or the
// 503 refusal) to `done` on the loop. Every answer the worker gives is noted.
using WorkerExchangeDone = std::function<void(std::expected<HttpResult<zolta::HttpResponse>, net::HttpResponse> outcome)>;
void exchange_with_worker_async(std::shared_ptr<RestContext> const& context, RelayLoop const& loop, zolta::HttpRequest request,
    std::string path, WorkerExchangeDone done);

// The largest JSON text (a request body, a worker answer) read and written again on an event loop: a larger one
// would hold up the loop's other connections, so it is handled on a pool.
inline constexpr std::size_t MAX_LOOP_JSON_BYTES = 64 * 1024;

// Answers `relay(reply)` through `responder`: made on the loop when the worker's body is small, else on the
// handler pool.
using WorkerReplyRelay = net::HttpResponse (*)(HttpResult<zolta::HttpResponse> const& reply);
void answer_relayed(RestResponder const& responder, HttpResult<zolta::HttpResponse> reply, WorkerReplyRelay relay);

// A JSON body for the worker as its request carries it, with the JSON content type.
void set_serialized_json_body(zolta::HttpRequest& request, std::string serialized);

}
