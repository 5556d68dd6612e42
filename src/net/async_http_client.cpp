#include "net/async_http_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "net/url_text.h"

namespace zolta {

namespace {

namespace async_asio = boost::asio;
namespace async_http = boost::beast::http;
using async_tcp = boost::asio::ip::tcp;
using async_error = boost::system::error_code;

// The idle connections one event loop keeps per address; more are closed once their call is done.
constexpr std::size_t MAX_IDLE_PER_ADDRESS = 4;
// The largest reply head read.
constexpr std::uint32_t MAX_REPLY_HEAD_BYTES = 64 * 1024;

// The idle kept-alive connections of one execution context, by address. A context run by one thread (each of
// the server's loops) never shares a connection with another thread; the lock only guards a context that
// several threads run.
class IdleConnections final : public async_asio::execution_context::service {
public:
    static inline async_asio::execution_context::id id;

    explicit IdleConnections(async_asio::execution_context& context)
        : async_asio::execution_context::service(context)
    {
    }

    // An idle connection to `address` that the peer has not closed, if one is kept.
    std::optional<async_tcp::socket> take(async_tcp::endpoint const& address)
    {
        std::lock_guard lock(m_mutex);
        while (true) {
            auto found = m_idle.find(address);
            if (found == m_idle.end())
                return std::nullopt;
            auto socket = std::move(found->second);
            m_idle.erase(found);
            if (is_quiet(socket))
                return socket;
        }
    }

    void give(async_tcp::endpoint const& address, async_tcp::socket socket)
    {
        std::lock_guard lock(m_mutex);
        if (m_idle.count(address) < MAX_IDLE_PER_ADDRESS)
            m_idle.emplace(address, std::move(socket));
    }

private:
    void shutdown() override
    {
        std::lock_guard lock(m_mutex);
        m_idle.clear();
    }

    // An idle connection has nothing to read: a byte or the end of the stream means the peer has closed it
    // (or broken the protocol), and a call sent there would fail.
    static bool is_quiet(async_tcp::socket& socket)
    {
        char byte = 0;
        auto const peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::mutex m_mutex;
    std::multimap<async_tcp::endpoint, async_tcp::socket> m_idle;
};

// Where an "http://" address points, and what the request line and Host header carry.
struct Target {
    async_tcp::endpoint address;
    std::string host;
    std::string path;
};

std::optional<Target> target_of(std::string_view url)
{
    constexpr std::string_view SCHEME = "http://";
    if (!url.starts_with(SCHEME))
        return std::nullopt;
    url.remove_prefix(SCHEME.size());
    auto const authority_end = url.find_first_of("/?#");
    std::string_view const authority = url.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view {} : url.substr(authority_end);
    path = path.substr(0, path.find('#'));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view host = authority;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        auto const rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return std::nullopt;
        port_text = rest.empty() ? std::string_view {} : rest.substr(1);
    } else if (auto const colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    unsigned port = 80;
    if (!port_text.empty()) {
        port = 0;
        for (char digit : port_text) {
            if (digit < '0' || digit > '9' || port > 65535)
                return std::nullopt;
            port = port * 10 + static_cast<unsigned>(digit - '0');
        }
        if (port == 0 || port > 65535)
            return std::nullopt;
    }
    async_error error;
    auto address = host == "localhost" ? async_asio::ip::make_address("127.0.0.1", error)
                                       : async_asio::ip::make_address(std::string(host), error);
    if (error)
        return std::nullopt;
    Target target;
    target.address = async_tcp::endpoint(address, static_cast<std::uint16_t>(port));
    target.host = std::string(authority);
    target.path = path.empty() ? std::string("/") : std::string(path);
    if (!target.path.starts_with('/'))
        target.path.insert(0, "/");
    return target;
}

// One call: connect or take an idle connection, write the request, read the reply, give the connection back.
// Every step runs on the caller's executor.
class Exchange final : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(async_asio::any_io_executor executor, HttpRequest request, HttpReplyHandler done)
        : m_executor(std::move(executor))
        , m_request(std::move(request))
        , m_done(std::move(done))
        , m_shown_url(url_for_messages(m_request.url))
        , m_timer(m_executor)
        , m_idle(async_asio::use_service<IdleConnections>(async_asio::query(m_executor, async_asio::execution::context)))
    {
    }

    void start()
    {
        if (m_request.stop.stop_requested())
            return fail(HttpErrorKind::Cancelled, fmt::format("request for url ({}) was cancelled", m_shown_url));
        auto target = target_of(m_request.url);
        if (!target)
            return fail(HttpErrorKind::InvalidRequest,
                fmt::format("invalid request for url ({}): only http addresses with an IP host are served here", m_shown_url));
        m_target = std::move(*target);
        if (auto refusal = build_message())
            return fail(HttpErrorKind::InvalidRequest, fmt::format("invalid request for url ({}): {}", m_shown_url, *refusal));

        // The stop comes from any thread; the connection is ended on this executor.
        m_stop_watch.emplace(m_request.stop, std::function<void()>([weak = weak_from_this(), executor = m_executor] {
            async_asio::post(executor, [weak] {
                if (auto self = weak.lock())
                    self->end(Ending::Stopped);
            });
        }));
        if (m_request.timeout) {
            m_timer.expires_after(*m_request.timeout);
            m_timer.async_wait([weak = weak_from_this()](async_error const& error) {
                auto self = weak.lock();
                if (self && !error)
                    self->end(Ending::TimedOut);
            });
        }
        if (auto idle = m_idle.take(m_target.address)) {
            m_socket.emplace(std::move(*idle));
            m_reused = true;
            return send();
        }
        connect();
    }

private:
    enum class Ending {
        None,
        Stopped,
        TimedOut,
    };

    std::optional<std::string> build_message()
    {
        m_message.version(11);
        m_message.method_string(http_method_name(m_request.method));
        m_message.target(m_target.path);
        m_message.set(async_http::field::host, m_target.host);
        for (auto const& header : m_request.headers) {
            if (!is_valid_header_name(header.name) || !is_valid_header_text(header.value))
                return fmt::format("the header {:?} is not a valid header", header.name);
            m_message.insert(header.name, header.value);
        }
        if (m_request.body) {
            m_message.body() = *m_request.body;
            m_message.prepare_payload();
        }
        m_message.keep_alive(true);
        return std::nullopt;
    }

    template<typename Handler>
    auto on_executor(Handler handler)
    {
        return async_asio::bind_executor(m_executor, std::move(handler));
    }

    void connect()
    {
        m_reused = false;
        m_socket.emplace(m_executor);
        m_socket->async_connect(m_target.address, on_executor([self = shared_from_this()](async_error const& error) {
            self->on_connected(error);
        }));
    }

    void on_connected(async_error const& error)
    {
        if (m_ending != Ending::None)
            return ended();
        if (error) {
            auto failure = make_error(HttpErrorKind::Transport,
                fmt::format("error sending request for url ({}): Failed to connect to {}: {}", m_shown_url, m_target.host,
                    error.message()));
            failure.never_sent = true;
            return finish(std::unexpected(std::move(failure)));
        }
        async_error ignored;
        m_socket->set_option(async_tcp::no_delay(true), ignored);
        send();
    }

    void send()
    {
        m_parser.emplace();
        m_parser->header_limit(MAX_REPLY_HEAD_BYTES);
        m_parser->skip(m_request.method == HttpMethod::Head);
        // NOTE: Not boost::none, which this Beast takes for a limit below every length.
        m_parser->body_limit(m_request.max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max()));
        m_buffer.clear();
        async_http::async_write(*m_socket, m_message,
            on_executor([self = shared_from_this()](async_error const& error, std::size_t) { self->on_sent(error); }));
    }

    void on_sent(async_error const& error)
    {
        if (step_failed(error))
            return;
        async_http::async_read_header(*m_socket, m_buffer, *m_parser,
            on_executor([self = shared_from_this()](async_error const& read_error, std::size_t) { self->on_head(read_error); }));
    }

    void on_head(async_error const& error)
    {
        if (step_failed(error))
            return;
        // NOTE: This Beast checks its body limit against chunks only, never against an announced length.
        auto const length = m_parser->content_length();
        if (!m_parser->is_done() && length && m_request.max_body_bytes && *length > *m_request.max_body_bytes)
            return on_failed(async_http::error::body_limit);
        async_http::async_read(*m_socket, m_buffer, *m_parser,
            on_executor([self = shared_from_this()](async_error const& read_error, std::size_t) { self->on_read(read_error); }));
    }

    void on_read(async_error const& error)
    {
        if (step_failed(error))
            return;
        auto& message = m_parser->get();
        HttpResponse response;
        response.status = static_cast<int>(message.result_int());
        for (auto const& field : message)
            response.headers.push_back(HttpHeader { std::string(field.name_string()), std::string(field.value()) });
        response.body = std::move(message.body());
        if (message.keep_alive() && m_buffer.size() == 0) {
            m_idle.give(m_target.address, std::move(*m_socket));
            m_socket.reset();
        }
        finish(std::move(response));
    }

    // Reports the call's end when it was stopped or timed out meanwhile, or when its last step failed; false
    // when it goes on.
    bool step_failed(async_error const& error)
    {
        if (m_ending != Ending::None)
            ended();
        else if (error)
            on_failed(error);
        else
            return false;
        return true;
    }

    void on_failed(async_error const& error)
    {
        bool const reply_began = m_parser->got_some() || m_buffer.size() > 0;
        // An idle connection that the peer closed while it waited fails the write or the read's first byte:
        // nothing of the call was answered, and a fresh connection carries it.
        if (m_reused && !reply_began) {
            close_socket();
            return connect();
        }
        if (error == async_http::error::body_limit)
            return fail(HttpErrorKind::BodyTooLarge, fmt::format("response body from url ({}) is larger than {} bytes",
                                                         m_shown_url, m_request.max_body_bytes.value_or(0)));
        fail(HttpErrorKind::Transport, fmt::format("{} for url ({}): {}", answered() ? "error reading response body" : "error sending request",
                                           m_shown_url, error.message()));
    }

    void end(Ending ending)
    {
        if (m_finished || m_ending != Ending::None)
            return;
        m_ending = ending;
        // The pending connect, write or read ends with an abort, and its handler reports the ending. Without
        // one (between two steps) the next step's handler does. The connection is reset, not closed: a server
        // takes a plain close for a client that has asked all it will and still waits for the answer.
        close_socket(true);
    }

    void ended()
    {
        if (m_ending == Ending::Stopped)
            return fail(HttpErrorKind::Cancelled, fmt::format("request for url ({}) was cancelled", m_shown_url));
        fail(HttpErrorKind::Timeout, fmt::format("{} for url ({}): Operation timed out",
                                         answered() ? "error reading response body" : "error sending request", m_shown_url));
    }

    bool answered() const { return m_parser && m_parser->is_header_done(); }

    HttpError make_error(HttpErrorKind kind, std::string message) const
    {
        HttpError error;
        error.kind = kind;
        error.message = std::move(message);
        if (answered())
            error.status = static_cast<int>(m_parser->get().result_int());
        return error;
    }

    void fail(HttpErrorKind kind, std::string message)
    {
        finish(std::unexpected(make_error(kind, std::move(message))));
    }

    void close_socket(bool reset = false)
    {
        if (!m_socket)
            return;
        async_error ignored;
        if (reset)
            m_socket->set_option(async_asio::socket_base::linger(true, 0), ignored);
        else
            m_socket->shutdown(async_tcp::socket::shutdown_both, ignored);
        m_socket->close(ignored);
    }

    void finish(HttpResult<HttpResponse> result)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.cancel();
        close_socket();
        m_stop_watch.reset();
        auto done = std::move(m_done);
        done(std::move(result));
    }

    async_asio::any_io_executor m_executor;
    HttpRequest m_request;
    HttpReplyHandler m_done;
    std::string m_shown_url;
    async_asio::steady_timer m_timer;
    IdleConnections& m_idle;
    Target m_target;
    async_http::request<async_http::string_body> m_message;
    std::optional<async_tcp::socket> m_socket;
    // The connection was kept from an earlier call, and may have been closed by the peer since.
    bool m_reused { false };
    boost::beast::flat_buffer m_buffer;
    std::optional<async_http::response_parser<async_http::string_body>> m_parser;
    std::optional<std::stop_callback<std::function<void()>>> m_stop_watch;
    Ending m_ending { Ending::None };
    bool m_finished { false };
};

}

void http_send_async(boost::asio::any_io_executor const& executor, HttpRequest request, HttpReplyHandler done)
{
    auto exchange = std::make_shared<Exchange>(executor, std::move(request), std::move(done));
    async_asio::post(executor, [exchange] { exchange->start(); });
}

}
