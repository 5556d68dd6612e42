#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/document_room.h"
#include "core/result.h"
#include "net/piece_source.h"
#include "net/response_stream.h"
#include "net/spool_file.h"

namespace zolta::net {

// Case-insensitive ordering for header names.
struct HeaderNameLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;

struct HttpRequest {
    std::string method; // "HEAD" requests are routed to GET routes
    std::string path;   // percent-decoded
    // The path as it was sent, still percent-encoded. Routes match it segment by segment and decode each
    // segment on its own, so an encoded "/" stays inside its segment. Empty for a request built by hand: the
    // routers then take `path`.
    std::string raw_path;
    HttpHeaders headers;
    std::multimap<std::string, std::string> query; // percent-decoded
    std::map<std::string, std::string> path_params;
    // The raw bytes, also for multipart/form-data bodies, which handlers split themselves (multipart_body.h).
    // Empty when the body went to a file instead.
    std::string body;
    // The body, when the server wrote it to a temporary file as it arrived (BodyAllowance::spool). The file goes
    // once the last holder of it lets it go.
    std::shared_ptr<SpoolFile> body_file;
    std::string remote_address;
    // Requested when the client's connection fails while the request is being handled (the client reset it, or
    // a write to it failed), when the connection is closed for any other reason, and when the server stops: a
    // handler that waits long can give up at once. A client that only ends its side after its request has
    // asked all it will and still reads the answer: that is no leaving.
    std::stop_token client_gone;
    // Requested with client_gone, and also when the client ends its side (an ordinary close: what a browser does
    // when its tab closes) while the request is handled and before any of its answer is sent. What waits on the
    // client's behalf for room to read a document (core/document_room.h) ends here: nobody is likely to read the
    // answer. The answer still goes out to a client that reads on.
    std::stop_token caller_left;

    // The caller its handler works for, as the door of documents' room sees it: gone with caller_left.
    Caller caller() const { return Caller { .gone = caller_left }; }

    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::string_view> query_value(std::string_view name) const;
    std::string_view path_param(std::string_view name) const;
};

struct HttpResponse {
    int status { 200 };
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is this stream instead, sent chunked while its producers write it (open_stream).
    std::shared_ptr<StreamBody> stream;
    // When set, the body is this source's bytes instead, read piece by piece while they are sent (a file, a
    // byte range of one, a compressed asset).
    std::shared_ptr<PieceSource> pieces;

    static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpResponse json(int status, std::string serialized_json);

    HttpResponse& with_header(std::string name, std::string value) &;
    HttpResponse&& with_header(std::string name, std::string value) &&;
};

// Runs on a thread of the server's handler pool, where it may block (on the worker, the disk, a lock), unless
// its route says otherwise (HandlerThread). The request is the handler's own: it may move its body away once it
// has read it, so that a large body is not held beside what was made of it.
using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

// How much body the server reads for a request that its guard lets through, and what it answers past that.
struct BodyAllowance {
    // Preset to the server's max_body_bytes; a guard may lower it for the request's route (0: no body at all).
    std::size_t max_bytes { 0 };
    // The answer to a body over max_bytes, whether its length is announced in the head or found while a chunked
    // body is read; when unset, a plain 413.
    std::optional<HttpResponse> too_large {};
    // Where a body past a size goes instead of memory: a body announced longer than `past_bytes`, or a chunked
    // one once it grows past them, is written to a temporary file in `folder` as it arrives, and reaches the
    // handler as HttpRequest::body_file. A file that cannot be made or written is answered 500.
    struct Spool {
        std::filesystem::path folder;
        std::size_t past_bytes { 0 };
    };
    std::optional<Spool> spool {};
};

// Runs on every request once its head is read and before its body is: an answer refuses the request, and
// `body` may narrow what the request may send. The request's body is still empty here. It runs on one of the
// server's I/O threads, so it must not block.
using HttpGuard = std::function<std::optional<HttpResponse>(HttpRequest const&, BodyAllowance& body)>;

class ReaderBacklog;

namespace detail {
class HttpSession;
struct HttpResponderState;
}

// How a handler served on its connection's own event loop answers (HandlerThread::Async). Copies share one
// answer: the first reply() counts and later ones do nothing. Every member may be called from any thread at any
// time, also after the server has stopped or gone: the answer is posted to the connection's event loop, and one
// given after the connection has closed, or once stop() has begun closing the connections, is dropped. A
// responder whose last copy goes without an answer answers 500.
class HttpResponder {
public:
    // The connection's event loop: work started there (a timer, a socket) completes on the connection's thread.
    // Only for work started while the handler runs on that loop or from a completion there; the loop ends with
    // the server.
    boost::asio::any_io_executor const& executor() const;

    void reply(HttpResponse response) const;

    // Runs `work` on the server's handler pool, where it may block, and answers what it returns (500 when it
    // throws, 503 when no thread can take it).
    void reply_from_pool(std::function<HttpResponse()> work) const;

    // Runs `work` on the server's handler pool, where it may block, and leaves the answer to it: it answers
    // through a copy of this responder, from the pool or from work it hands back to the loop with post() (500
    // when it throws, 503 when no thread can take it).
    void run_on_pool(std::function<void()> work) const;

    // Runs `work` on the connection's event loop, from any thread: the way back for work that left the loop.
    // Dropped once the server has begun to stop, as an answer given then is.
    void post(std::function<void()> work) const;
    // The same as a function that holds the loop but not the answer owed: for work that goes on after the
    // answer (a stream's producer), which must not keep what the answer holds.
    std::function<void(std::function<void()> work)> loop_poster() const;

private:
    friend class detail::HttpSession;
    explicit HttpResponder(std::shared_ptr<detail::HttpResponderState> state);
    std::shared_ptr<detail::HttpResponderState> m_state;
};

// Runs on the I/O thread that read the request, and must not block: it starts its work on the responder's
// executor (or hands it to the pool) and answers through the responder when that work ends.
using AsyncHttpHandler = std::function<void(HttpRequest request, HttpResponder responder)>;

// Where a route's handler runs.
enum class HandlerThread {
    // The server's handler pool: the handler may block (on the worker, the disk, a lock held for long).
    Pool,
    // The I/O thread that read the request, which saves the hand-over to the pool and back: only for handlers
    // that answer at once from what they hold (a constant) and never block.
    Io,
    // The I/O thread too, for a handler that answers later without blocking (AsyncHttpHandler): the answer
    // comes back to the connection's own event loop, and no thread waits for it.
    Async,
};

// Routes by method and path pattern. A pattern is a sequence of "/"-separated segments: literal text,
// "{name}" for one non-empty segment, or a last "{*name}" for the rest of the path (possibly empty). The path
// is split into segments before it is decoded: a parameter gets its segment decoded, a tail the rest of the
// path decoded, and an encoded "/" never separates two segments.
class HttpRouter {
public:
    void add(std::string method, std::string pattern, HttpHandler handler, HandlerThread thread = HandlerThread::Pool);
    void add_async(std::string method, std::string pattern, AsyncHttpHandler handler);

    // Whether a route would serve `request`, found without running it (the server asks on the head, before it
    // reads a body): none, one for the path under another method (with the methods that path takes), or one.
    struct Lookup {
        enum class Outcome {
            Found,
            OtherMethod,
            NoPath,
        };
        Outcome outcome { Outcome::NoPath };
        // Where the route found runs its handler.
        HandlerThread thread { HandlerThread::Pool };
        // For OtherMethod: the value of the Allow header, the methods the path takes.
        std::string allow {};
    };
    Lookup lookup(HttpRequest const& request) const;

    // Runs the handler of the first route that matches, with the path parameters filled in: 404 when no
    // pattern matches the path, 405 when only other methods' patterns do.
    HttpResponse dispatch(HttpRequest& request) const;

    // The same for a request whose route is asynchronous (lookup finds its thread Async).
    void dispatch_async(HttpRequest request, HttpResponder responder) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        HttpHandler handler;
        HandlerThread thread;
        AsyncHttpHandler async_handler {};
    };
    // The route that serves `request`, with its path parameters; nothing when none does (`path_known` tells
    // whether the path matched a route of another method).
    Route const* find(HttpRequest const& request, std::map<std::string, std::string>& params, bool& path_known) const;
    static bool match(Route const& route, std::string_view raw_path, std::map<std::string, std::string>& params);
    std::vector<Route> m_routes;
};

// The largest request body a server reads at all unless its options say otherwise.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 64 * 1024 * 1024;

struct HttpServerOptions {
    std::string host { "127.0.0.1" };
    std::uint16_t port { 0 }; // 0: the system chooses
    // The largest request body the server reads at all (413 above it); routes may refuse smaller ones in the
    // guard.
    std::size_t max_body_bytes { DEFAULT_MAX_BODY_BYTES };
    // The connections the server keeps open at once (0: connection_budget(1), from the limit of open files). A
    // new client past it is served in place of the oldest connection that has answered and lingers, then one
    // that has not finished its head, then an idle kept-alive one, then one sending a body; when every one is
    // busy with a request, the new client is closed at once.
    std::size_t max_connections { 0 };
    // The memory that request bodies may hold at once, from their first byte until their handler has returned (an
    // asynchronous handler: until it is called, from when it keeps what it needs on its own account). Only
    // bytes held count, as a body grows (the memory set aside for it), never a length a head announces; a body
    // written to a file holds none. The rule when it is full:
    // - A small body (announced within small_body_bytes, or a chunked one while it stays within them) is always
    //   taken: what it holds counts, but it never waits, so a small request is never held up by large ones.
    //   The connections a server keeps bound what small bodies hold together.
    // - A larger body that finds no room stops being read (its client waits, and its rate is not held against
    //   it) until bodies that are done give memory back; after body_memory_wait it gets 503 and the connection
    //   closes.
    // - So that bodies that wait for each other still end, one body at a time may go past the limit, by at most
    //   the largest body a route takes: the first that finds no room while no other is past it.
    std::size_t max_body_memory { 96 * 1024 * 1024 };
    std::size_t small_body_bytes { 64 * 1024 };
    std::chrono::milliseconds body_memory_wait { std::chrono::seconds(10) };
    // After body_grace, a body must have come at least this fast on average since its first byte was awaited
    // (time spent waiting for memory aside), whatever its length or framing, or it gets 408 and the connection
    // closes; the rate is checked as the bytes come, not at the end. (A body that sends nothing at all for 30
    // seconds gets 408 as well.)
    std::size_t min_body_bytes_per_second { 240 };
    std::chrono::milliseconds body_grace { std::chrono::seconds(5) };
    // How long an answer waits without the client taking any of its bytes before the connection is closed.
    std::chrono::milliseconds write_idle_timeout { std::chrono::seconds(30) };
    // Where an answer that its client reads slowly waits instead of memory: once one write of an answer (its whole
    // text, a piece of a stream, a text it is read from) has gone on for longer than `after` with more than
    // `past_bytes` of it still unsent (more than a few kilobytes once the memory share of the bound over what waits
    // for readers is taken), the rest is written to a temporary file in `folder` and sent from there. A text that
    // several answers share is written once for all of them. The files come under the disk share and the floor of that
    // bound (reader_backlog): an answer that would pass either stays in memory (its client's write_idle_timeout still
    // applies) and tries again `after` later.
    struct SlowAnswerSpool {
        std::filesystem::path folder;
        std::size_t past_bytes { 4 * 1024 * 1024 };
        std::chrono::milliseconds after { std::chrono::seconds(1) };
    };
    std::optional<SlowAnswerSpool> slow_answer_spool {};
    // The bound over what waits for readers that this server's answers come under, in memory and in its spool (null:
    // the process's, which every server shares). Once it is reached, a request that a handler would answer is refused
    // with 503 on its head; routes served on the I/O thread (constant answers, such as health) are still answered.
    std::shared_ptr<ReaderBacklog> reader_backlog {};
    // How long a kept-alive connection may wait for its next request. A connection carries any number of
    // requests.
    std::chrono::milliseconds keep_alive { std::chrono::seconds(5) };
    // How long a new connection may wait for its first request. Longer than a kept-alive one's wait: its client
    // connected to ask something, and on a machine that stalls for seconds it may send its request well after
    // connecting; a client whose connection closed before it asked (a POST, say) cannot tell whether to ask
    // again. Connections that never ask are the first given up when room is needed.
    std::chrono::milliseconds first_request_wait { std::chrono::seconds(30) };
    // The request line and headers together (431 above it), and their count (431 as well).
    std::size_t max_head_bytes { 64 * 1024 };
    std::size_t max_header_lines { 100 };
    // The request target (414 above it).
    std::size_t max_target_bytes { 8 * 1024 };
    // Headers whose value the handlers compare byte for byte (credentials): their first line's value reaches
    // the request as the client sent it, trailing white space included, where other values lose it.
    std::vector<std::string> verbatim_headers {};
    // How long a client may take to send a complete request head, counted from its first byte (408 after it).
    std::chrono::milliseconds head_deadline { std::chrono::seconds(10) };
    // How long a drain lets the streams in progress go on before the server ends them itself
    // (StreamOptions::end_on_shutdown).
    std::chrono::milliseconds drain_deadline { std::chrono::seconds(30) };
    // The threads that accept, read, parse, route and write (0: one per processor, from 2 to 8), each running an
    // event loop of its own; connections are dealt out to them in turn and cost no thread of their own. Kept-alive
    // clients that send at once are served side by side, so fewer loops than processors cap the throughput.
    std::size_t io_threads { 0 };
    // The most handlers that run at once; the pool's threads start with the work and end when idle.
    std::size_t max_handler_threads { 512 };
    // Called once the socket is bound and listening, before the first connection is accepted, with the port.
    std::function<void(std::uint16_t port)> on_bound {};
    // Called on an I/O thread when the server stops accepting connections by itself (not by stop()), with the
    // reason; the server then serves nothing new.
    std::function<void(std::string const& reason)> on_listener_failed {};
};

enum class HttpStopMode {
    // No new connection is accepted; requests and streams in progress finish and are answered (streams up
    // to the drain deadline), idle connections close at once.
    Drain,
    // Every connection is closed at once, requests in progress included.
    Abort,
};

// An HTTP/1.1 server on an event loop: a few I/O threads read, parse, route and write every connection, and
// handlers run on a pool of their own, so an idle or slow connection costs memory and no thread. Requests are
// read with strict limits (head size, header count, target length, head deadline, body size and rate, the
// memory bodies hold, connections at once); ambiguous framing is refused and the connection closed;
// the guard, the route and the method are decided on the head, so a refused request never has its body read;
// a refusal given before the body is read closes the connection after draining what the client still sends for
// a short while, so the client reads the refusal instead of a reset. A client that ends its side after its
// request still gets the answer. No exception leaves a handler (it becomes a 500 answer) or an event loop.
// HEAD requests get the GET route's head.
class HttpServer {
public:
    static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options, HttpRouter router, HttpGuard guard = {});
    ~HttpServer();

    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string const& host() const { return m_host; }

    // Stops accepting, closes the connections as `mode` says, waits for the handlers that run and joins every
    // thread. Safe to call more than once; only the first call counts.
    void stop(HttpStopMode mode = HttpStopMode::Abort);

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::string m_host;
    std::uint16_t m_port { 0 };
};

// The connections each of `servers` servers of this process may keep open: the soft limit of open files, less
// a share kept for everything else the process opens (files, the worker's connections, the store), divided
// among them.
std::size_t connection_budget(std::size_t servers);

// The value of an Allow header naming `methods`: each once, in the order given, and HEAD after them where GET is
// among them (a GET route answers HEAD as well).
std::string allow_header_value(std::vector<std::string_view> const& methods);

// Percent-encoding of one path segment or one query component (everything but unreserved characters).
std::string percent_encode(std::string_view text);

// A path segment as routes compare it: `raw` itself when it holds no escape, else its decoded form, kept in
// `storage`.
std::string_view decoded_segment(std::string_view raw, std::string& storage);

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`, as in a query); a "%" not followed by two hex
// digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}
