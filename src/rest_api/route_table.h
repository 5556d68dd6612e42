#pragma once

// The REST API's route table: one row per method and path with its handler, whether the API-key check runs
// before it, and how large a body it takes. Each group of routes lives in its own file
// (`<group>_routes.cpp`) and adds its rows through a function listed in route_groups.h; the router is built
// from the whole table in one loop.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"
#include "rest_api/rest_context.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {

// The largest request body a JSON route reads; a longer one is refused with 413 before the handler runs.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;
// The ceiling the server itself enforces on any body; routes that accept large uploads set their own limit
// up to this.
inline constexpr std::size_t SERVER_BODY_CEILING = 32 * 1024 * 1024;
// The servers the application runs at once (this one and the browser transport), which share its budget of
// connections.
inline constexpr std::size_t SERVERS_IN_PROCESS = 2;

enum class KeyCheck {
    Open,
    Required,
};

// Short requests answer from the application's own state; long ones wait on a run or on the worker for as
// long as that takes, and count against MAX_LONG_REQUESTS.
enum class RequestLength {
    Short,
    Long,
};

struct RouteKey {
    std::string_view method;
    std::string_view pattern;
};

// The long routes, by method and pattern; every other route is short.
std::span<RouteKey const> long_routes();

using RestHandler = std::function<net::HttpResponse(RestContext& context, net::HttpRequest const& request)>;

// How a route served on its connection's event loop answers (RestRoute::async_handler): once, from any thread,
// with the CORS headers added and the route's long-request slot held until then, like a handler's return value.
class RestResponder {
public:
    using Finish = std::function<net::HttpResponse(net::HttpResponse response)>;
    RestResponder(net::HttpResponder responder, std::shared_ptr<Finish const> finish);

    // The connection's event loop.
    boost::asio::any_io_executor const& executor() const { return m_responder.executor(); }

    void reply(net::HttpResponse response) const;

    // Runs `work` on the server's handler pool, where it may block, and answers what it returns.
    void reply_from_pool(std::function<net::HttpResponse()> work) const;

    // Runs `work` on the server's handler pool, where it may block, and leaves the answer to it (through a copy
    // of this responder).
    void run_on_pool(std::function<void()> work) const;

    // Runs `work` on the connection's event loop, from any thread (dropped once the server has begun to stop).
    void post(std::function<void()> work) const;
    // The same without holding the answer owed (and the route's long-request slot with it).
    std::function<void(std::function<void()> work)> loop_poster() const { return m_responder.loop_poster(); }

private:
    net::HttpResponder m_responder;
    std::shared_ptr<Finish const> m_finish;
};

// Runs on the I/O thread that read the request and must not block: it starts the work on the responder's
// executor, or hands the request to the route's blocking handler through reply_from_pool.
using RestAsyncHandler = std::function<void(std::shared_ptr<RestContext> context, net::HttpRequest request, RestResponder responder)>;

struct RestRoute {
    std::string method;
    // Segments are literal text, ":name" for exactly one segment, or a last "*name" for the rest of the path.
    std::string pattern;
    KeyCheck key { KeyCheck::Required };
    RestHandler handler;
    std::size_t max_body_bytes { DEFAULT_BODY_LIMIT };
    // The answer to a body over max_bytes, given on the head when its length is announced (413 when unset).
    RestHandler too_large {};
    // When not 0, a body longer than this is written to a temporary file in the data folder as it arrives
    // (incoming_bodies_dir) and reaches the handler as the request's body_file, instead of being held in memory.
    std::size_t spool_past_bytes { 0 };
    // Set by RouteTable::add from long_routes().
    RequestLength length { RequestLength::Short };
    // When set, the route is served by this on the connection's event loop instead, which answers what it can
    // without blocking and leaves the rest to `handler`.
    RestAsyncHandler async_handler {};
};

class RouteTable {
public:
    void add(std::string method, std::string pattern, KeyCheck key, RestHandler handler,
        std::size_t max_body_bytes = DEFAULT_BODY_LIMIT, RestHandler too_large = {}, std::size_t spool_past_bytes = 0);
    void add(std::string method, std::string pattern, KeyCheck key, RestHandler handler, RestAsyncHandler async_handler);

    std::span<RestRoute const> routes() const { return m_routes; }

    // The routes whose pattern matches the whole path, whatever their method.
    std::vector<RestRoute const*> routes_for_path(std::string_view path) const;

    // The path parameters when `pattern` matches the whole path. The path is taken as sent (percent-encoded):
    // it is split at its "/" first and each segment is decoded on its own; a tail parameter gets the rest of
    // the path decoded.
    static std::optional<std::map<std::string, std::string>> match(std::string_view pattern, std::string_view path);

private:
    std::vector<RestRoute> m_routes;
};

// Every route of the REST API, group by group.
RouteTable rest_route_table();

// Where request bodies too large for memory are written as they arrive (RestRoute::spool_past_bytes): a folder of
// the application's data folder, whose leftovers a start after a crash removes.
std::filesystem::path incoming_bodies_dir(WorkerState const& state);

// The router and the pre-body guard that serve the table: the CORS layer on every reply (and every OPTIONS
// request answered as a preflight), then, on the request's head, the path (404), the API-key check for keyed
// routes, the method (405) and the body limit, then a slot for a long route (503 TOO_MANY_RUNS when none is
// free; held until the reply, a streamed body included, has ended), and the handler.
// The public URL is read once here and kept by the CORS layer for the life of this router.
struct RestRouter {
    net::HttpRouter router;
    net::HttpGuard guard;
};
RestRouter build_rest_api_router(std::shared_ptr<RestContext> context);

}
