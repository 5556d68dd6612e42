#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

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
    HttpHeaders headers;
    std::multimap<std::string, std::string> query; // percent-decoded
    std::map<std::string, std::string> path_params;
    // The raw bytes, also for multipart/form-data bodies, which handlers split themselves (multipart_body.h).
    std::string body;
    std::string remote_address;
    // The client's own stop: requested when the client goes away before its answer has been written, so that
    // a handler waiting on something slow (the worker above all) can give up at once. A server that cannot
    // tell leaves it unset.
    std::stop_token client_stop;

    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::string_view> query_value(std::string_view name) const;
    std::string_view path_param(std::string_view name) const;
};

// Where a streamed response writes. Writes fail once the client has gone; the stop token is requested when the
// server stops, so a stream that waits for data can end at once.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    virtual bool write(std::string_view bytes) = 0;
    virtual std::stop_token stop_token() const = 0;
};

struct HttpResponse {
    int status { 200 };
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is produced by this function as a chunked stream instead.
    std::function<void(StreamWriter&)> stream;

    static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpResponse json(int status, std::string serialized_json);

    HttpResponse& with_header(std::string name, std::string value) &;
    HttpResponse&& with_header(std::string name, std::string value) &&;
};

using HttpHandler = std::function<HttpResponse(HttpRequest const&)>;

// Runs on every request once its headers are read and before its body is: an answer refuses the request.
// The request's body is still empty here.
using HttpGuard = std::function<std::optional<HttpResponse>(HttpRequest const&)>;

// Routes by method and path pattern. A pattern is a sequence of "/"-separated segments: literal text,
// "{name}" for one non-empty segment, or a last "{*name}" for the rest of the path (possibly empty).
class HttpRouter {
public:
    void add(std::string method, std::string pattern, HttpHandler handler);

    // Runs the handler of the first route that matches, with the path parameters filled in: 404 when no
    // pattern matches the path, 405 when only other methods' patterns do.
    HttpResponse dispatch(HttpRequest& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        HttpHandler handler;
    };
    static bool match(Route const& route, std::string_view path, std::map<std::string, std::string>& params);
    std::vector<Route> m_routes;
};

struct HttpServerOptions {
    std::string host { "127.0.0.1" };
    std::uint16_t port { 0 }; // 0: the system chooses
    std::size_t max_body_bytes { 64 * 1024 * 1024 };
    // How long a kept-alive connection may wait for its next request, and how many requests it may carry.
    std::chrono::seconds keep_alive { 5 };
    std::size_t keep_alive_requests { 1000 };
    // Each open connection is served on a thread of its own; past this many open connections a new one waits
    // in the listen queue until one closes.
    std::size_t max_connections { 1024 };
    // cpp-httplib compresses text answers for clients that accept it, at a cost of seconds for large bodies;
    // on loopback that only slows things down.
    bool compress { false };
    // Called on the listening thread when the server stops accepting connections by itself (not by stop()),
    // with the reason; the server then serves nothing new.
    std::function<void(std::string const& reason)> on_listener_failed {};
};

enum class HttpStopMode {
    // Requests in progress finish and are answered; idle connections close at once.
    Drain,
    // Every connection is closed at once, requests in progress included.
    Abort,
};

// A thin layer over cpp-httplib: one router, one guard, streamed responses that end when the server stops, and
// no exception leaves a handler (it becomes a 500 answer). Every connection has a thread of its own while it is
// open, so a request that waits long holds up nobody else.
class HttpServer {
public:
    static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options, HttpRouter router, HttpGuard guard = {});
    ~HttpServer();

    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string const& host() const { return m_host; }

    // Stops accepting, ends the open streams, closes the connections as `mode` says and joins every thread.
    // Safe to call more than once; only the first call counts.
    void stop(HttpStopMode mode = HttpStopMode::Abort);

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::string m_host;
    std::uint16_t m_port { 0 };
};

// Percent-encoding of one path segment or one query component (everything but unreserved characters).
std::string percent_encode(std::string_view text);

}
