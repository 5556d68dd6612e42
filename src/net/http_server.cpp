#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <httplib.h>

#include "core/text.h"
#include "net/connection_server.h"

namespace zolta::net {

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) < lower(y);
    });
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    auto found = headers.find(name);
    if (found == headers.end())
        return std::nullopt;
    return std::string_view(found->second);
}

std::optional<std::string_view> HttpRequest::query_value(std::string_view name) const
{
    auto found = query.find(std::string(name));
    if (found == query.end())
        return std::nullopt;
    return std::string_view(found->second);
}

std::string_view HttpRequest::path_param(std::string_view name) const
{
    auto found = path_params.find(std::string(name));
    return found == path_params.end() ? std::string_view {} : std::string_view(found->second);
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.content_type = std::move(content_type);
    return response;
}

HttpResponse HttpResponse::json(int status, std::string serialized_json)
{
    return text(status, std::move(serialized_json), "application/json");
}

HttpResponse& HttpResponse::with_header(std::string name, std::string value) &
{
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpResponse&& HttpResponse::with_header(std::string name, std::string value) &&
{
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

namespace {

std::vector<std::string> split_segments(std::string_view path)
{
    std::vector<std::string> segments;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}

void HttpRouter::add(std::string method, std::string pattern, HttpHandler handler)
{
    m_routes.push_back(Route { std::move(method), split_segments(pattern), std::move(handler) });
}

bool HttpRouter::match(Route const& route, std::string_view path, std::map<std::string, std::string>& params)
{
    if (!path.starts_with('/'))
        return false;
    std::string_view rest = path.substr(1);
    for (std::size_t index = 0; index < route.segments.size(); ++index) {
        std::string_view pattern = route.segments[index];
        if (pattern.starts_with("{*") && pattern.ends_with('}')) {
            params.emplace(std::string(pattern.substr(2, pattern.size() - 3)), std::string(rest));
            return true;
        }
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        bool last = index + 1 == route.segments.size();
        if (pattern.starts_with('{') && pattern.ends_with('}')) {
            if (segment.empty())
                return false;
            params.emplace(std::string(pattern.substr(1, pattern.size() - 2)), std::string(segment));
        } else if (segment != pattern) {
            return false;
        }
        if (last)
            return slash == std::string_view::npos;
        if (slash == std::string_view::npos)
            return false;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

HttpResponse HttpRouter::dispatch(HttpRequest& request) const
{
    std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    bool path_known = false;
    for (auto const& route : m_routes) {
        std::map<std::string, std::string> params;
        if (!match(route, request.path, params))
            continue;
        if (route.method != method) {
            path_known = true;
            continue;
        }
        request.path_params = std::move(params);
        return route.handler(request);
    }
    if (path_known)
        return HttpResponse::text(405, "Method Not Allowed");
    return HttpResponse::text(404, "Not Found");
}

struct HttpServer::Impl {
    explicit Impl(ConnectionLimits limits)
        : server(limits)
    {
    }

    ConnectionServer server;
    HttpRouter router;
    HttpGuard guard;
    std::stop_source stop;
    std::jthread listener;
    std::atomic<bool> listener_done { false };
    bool stopped { false };
};

namespace {

// cpp-httplib parses a multipart/form-data body itself, keeps only the parts and answers a bare 400 when the
// body is malformed. Handlers read the raw bytes instead (see multipart_body.h), so the pre-routing hook hides
// such a content type from the library by putting this mark in front of its value; convert_request takes the
// mark off again. NOTE: cpp-httplib drops the blanks that lead a header value on the wire, so no value a
// client sends can begin with the mark.
constexpr std::string_view RAW_MULTIPART_MARK = " ";

bool is_content_type_header(std::string_view name)
{
    return equals_ignoring_ascii_case(name, "content-type");
}

void keep_multipart_body_raw(httplib::Request& request)
{
    for (auto& [name, value] : request.headers) {
        if (is_content_type_header(name) && value.starts_with("multipart/form-data"))
            value.insert(0, RAW_MULTIPART_MARK);
    }
}

// Whether the request announces a body: a length above zero, or a transfer coding (a chunked body).
bool has_request_body(httplib::Request const& request)
{
    if (request.has_header("Transfer-Encoding"))
        return true;
    auto const length = request.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

HttpRequest convert_request(httplib::Request const& source)
{
    HttpRequest request;
    request.method = source.method;
    request.path = source.path;
    for (auto const& [name, value] : source.headers) {
        bool const hidden = is_content_type_header(name) && value.starts_with(RAW_MULTIPART_MARK);
        request.headers.emplace(name, hidden ? value.substr(RAW_MULTIPART_MARK.size()) : value);
    }
    for (auto const& [name, value] : source.params)
        request.query.emplace(name, value);
    request.body = source.body;
    request.remote_address = source.remote_addr;
    return request;
}

class SinkWriter final : public StreamWriter {
public:
    SinkWriter(httplib::DataSink& sink, std::stop_token stop)
        : m_sink(sink)
        , m_stop(std::move(stop))
    {
    }

    bool write(std::string_view bytes) override
    {
        if (m_failed || m_stop.stop_requested())
            return false;
        if (bytes.empty())
            return true;
        m_failed = !m_sink.write(bytes.data(), bytes.size());
        return !m_failed;
    }

    std::stop_token stop_token() const override { return m_stop; }

private:
    httplib::DataSink& m_sink;
    std::stop_token m_stop;
    bool m_failed { false };
};

void write_response(HttpResponse response, httplib::Response& target, std::stop_token stop)
{
    target.status = response.status;
    for (auto& [name, value] : response.headers)
        target.headers.emplace(std::move(name), std::move(value));
    if (response.stream) {
        auto content_type = response.content_type.empty() ? std::string("application/octet-stream") : response.content_type;
        target.set_chunked_content_provider(content_type,
            [stream = std::move(response.stream), stop](std::size_t, httplib::DataSink& sink) {
                SinkWriter writer(sink, stop);
                stream(writer);
                sink.done();
                return true;
            });
        return;
    }
    if (!response.content_type.empty() || !response.body.empty())
        target.set_content(std::move(response.body), response.content_type.empty() ? "application/octet-stream" : response.content_type.c_str());
}

}

HttpServer::HttpServer(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

HttpServer::~HttpServer()
{
    stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options, HttpRouter router, HttpGuard guard)
{
    auto impl = std::make_unique<Impl>(ConnectionLimits {
        .keep_alive_idle = options.keep_alive,
        .keep_alive_requests = options.keep_alive_requests,
        .max_connections = options.max_connections,
    });
    impl->router = std::move(router);
    impl->guard = std::move(guard);
    Impl* state = impl.get();

    auto& server = impl->server;
    server.set_payload_max_length(options.max_body_bytes);

    server.set_pre_routing_handler([state, compress = options.compress](httplib::Request const& request,
                                       httplib::Response& response) {
        // NOTE: The request is not const where cpp-httplib made it; this hook is the only place to change it.
        auto& mutable_request = const_cast<httplib::Request&>(request);
        // cpp-httplib would cut answers to the Range header itself, and gets 206 answers wrong; ranges are the
        // handlers' business, read from the header.
        mutable_request.ranges.clear();
        if (!compress)
            mutable_request.headers.erase("Accept-Encoding");
        keep_multipart_body_raw(mutable_request);
        if (!state->guard)
            return httplib::Server::HandlerResponse::Unhandled;
        auto refusal = state->guard(convert_request(request));
        if (!refusal)
            return httplib::Server::HandlerResponse::Unhandled;
        write_response(std::move(*refusal), response, state->stop.get_token());
        // The refusal comes before the body is read; on a kept-alive connection the unread body would be taken
        // for the next request. The connection closes after the answer instead, and says so.
        if (has_request_body(request)) {
            response.set_header("Connection", "close");
            net::ConnectionServer::close_after_this_answer();
        }
        return httplib::Server::HandlerResponse::Handled;
    });

    auto route = [state](httplib::Request const& request, httplib::Response& response) {
        auto converted = convert_request(request);
        write_response(state->router.dispatch(converted), response, state->stop.get_token());
    };
    server.Get(".*", route);
    server.Post(".*", route);
    server.Put(".*", route);
    server.Patch(".*", route);
    server.Delete(".*", route);
    server.Options(".*", route);

    server.set_exception_handler([](httplib::Request const&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("Internal Server Error", "text/plain; charset=utf-8");
    });

    int port = options.port;
    if (options.port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port < 0)
            return fail("Failed to bind {}: no free port", options.host);
    } else if (!server.bind_to_port(options.host, options.port)) {
        return fail("Failed to bind {}:{}: the address is in use or not available", options.host, options.port);
    }

    impl->listener = std::jthread([state, on_failed = std::move(options.on_listener_failed)] {
        bool const served = state->server.listen_after_bind();
        state->listener_done = true;
        if (served)
            return;
        // An accept loop that ended while nobody stopped it has failed.
        auto reason = state->server.accept_failure();
        if (!reason.empty() && on_failed)
            on_failed(reason);
    });
    // NOTE: cpp-httplib's stop() does nothing until the accept loop runs, and it offers no signal for that
    // moment; a stop that came first would leave the loop running forever. The socket already listens, so
    // this only waits for the thread to reach accept().
    while (!state->server.is_running() && !state->listener_done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto result = std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
    result->m_host = options.host;
    result->m_port = static_cast<std::uint16_t>(port);
    return result;
}

void HttpServer::stop(HttpStopMode mode)
{
    if (!m_impl || m_impl->stopped)
        return;
    m_impl->stopped = true;
    m_impl->stop.request_stop();
    m_impl->server.begin_stop(mode == HttpStopMode::Drain ? StopMode::Drain : StopMode::Abort);
    m_impl->server.stop();
    if (m_impl->listener.joinable())
        m_impl->listener.join();
}

std::string percent_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0xF];
        }
    }
    return encoded;
}

}
