#include "net/async_http_client.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "net/http_status.h"
#include "net/loop_connections.h"
#include "net/url_text.h"

namespace zolta {

namespace {

namespace async_asio = boost::asio;
namespace async_http = boost::beast::http;
using async_tcp = boost::asio::ip::tcp;
using async_error = boost::system::error_code;

// The largest reply head read.
constexpr std::uint32_t LOOP_MAX_REPLY_HEAD_BYTES = 64 * 1024;
// The most body bytes handed over as one piece. Beast reads the connection in steps as large as the read
// buffer's free room (at least 512 bytes, at most 64 KiB), so the buffer is given room for a whole piece: a
// head-sized buffer would read a large body 512 bytes at a time. What one step brings beyond a piece is handed
// over next, before the connection is read again.
constexpr std::size_t BODY_PIECE_BYTES = 16 * 1024;
// How long a reply whose reader is done (ReadControl::Done) may take to end by itself, and how much of it is
// read and dropped meanwhile, before the connection is closed: as the blocking client does, so that a reply
// read to its end leaves its connection for the next call.
constexpr std::chrono::milliseconds LOOP_READER_DONE_GRACE { 500 };
constexpr std::size_t LOOP_READER_DONE_MAX_DROPPED_BYTES = 64 * 1024;

using detail::AsyncTarget;
using detail::CallOnLoop;
using detail::LoopConnections;

// One call: connect or take an idle connection, write the request, read the reply's head, then its body piece
// by piece (handed over, or kept whole), and give the connection back. Every step runs on the caller's
// executor; at most one of them is pending at a time, and none while the reader has paused the call.
class Exchange final : public HttpStreamCall, public CallOnLoop, public std::enable_shared_from_this<Exchange> {
public:
    enum class Names {
        Refused,
        Resolved,
    };

    Exchange(async_asio::any_io_executor executor, HttpRequest request, HttpStreamHandlers handlers, Names names)
        : m_names(names)
        , m_executor(std::move(executor))
        , m_request(std::move(request))
        , m_handlers(std::move(handlers))
        , m_shown_url(url_for_messages(m_request.url))
        , m_timer(m_executor)
        , m_grace_timer(m_executor)
        , m_connections(async_asio::use_service<LoopConnections>(async_asio::query(m_executor, async_asio::execution::context)))
    {
    }

    void start()
    {
        if (m_finished)
            return;
        if (m_request.stop.stop_requested())
            return fail(HttpErrorKind::Cancelled, fmt::format("request for url ({}) was cancelled", m_shown_url));
        auto target = detail::async_target_of(m_request.url);
        if (!target || (!target->address && m_names == Names::Refused))
            return fail(HttpErrorKind::InvalidRequest,
                fmt::format("invalid request for url ({}): only http addresses with {} are served here", m_shown_url,
                    m_names == Names::Refused ? "an IP host" : "a host"));
        m_target = std::move(*target);
        if (auto refusal = build_message())
            return fail(HttpErrorKind::InvalidRequest, fmt::format("invalid request for url ({}): {}", m_shown_url, *refusal));

        m_connections.enlist(weak_from_this());
        // The stop comes from any thread; the connection is ended on this executor.
        m_stop_watch.emplace(m_request.stop, std::function<void()>([weak = weak_from_this(), executor = m_executor] {
            async_asio::post(executor, [weak] {
                if (auto self = weak.lock())
                    self->end(Ending::Stopped);
            });
        }));
        // The whole exchange's time limit, or else the time until the answer begins (the timer ends with the head).
        auto const limit = m_request.timeout ? m_request.timeout : m_request.answer_timeout;
        if (limit) {
            m_timer.expires_after(*limit);
            m_timer.async_wait([weak = weak_from_this()](async_error const& error) {
                auto self = weak.lock();
                if (self && !error)
                    self->end(Ending::TimedOut);
            });
        }
        if (!m_target.address)
            return resolve();
        take_connection();
    }

    void pause() override { m_paused = true; }

    void resume() override
    {
        if (!m_paused || m_finished)
            return;
        m_paused = false;
        // Went on from its own turn of the loop, never from inside a handler of this call.
        if (!m_pending && !m_delivering && !m_resume_posted) {
            m_resume_posted = true;
            async_asio::post(m_executor, [self = shared_from_this()] {
                self->m_resume_posted = false;
                if (self->m_in_body && !self->m_pending && !self->m_delivering)
                    self->proceed();
            });
        }
    }

    void cancel() override { end(Ending::Cancelled); }

    std::optional<HttpRequest> take_unsent_request() override
    {
        if (!m_never_sent)
            return std::nullopt;
        m_never_sent = false;
        HttpRequest unsent = std::move(m_request);
        if (m_had_body)
            unsent.body = std::move(m_message.body());
        return unsent;
    }

    void abandon() override
    {
        m_finished = true;
        m_timer.cancel();
        m_grace_timer.cancel();
        if (m_resolver)
            m_resolver->cancel();
        close_socket();
        m_stop_watch.reset();
        m_handlers = {};
    }

private:
    enum class Ending {
        None,
        Stopped,
        TimedOut,
        Cancelled,
    };

    using Parser = async_http::response_parser<async_http::buffer_body>;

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
            m_had_body = true;
            m_message.body() = std::move(*m_request.body);
            m_request.body.reset();
            m_message.prepare_payload();
        }
        m_message.keep_alive(true);
        return std::nullopt;
    }

    // The request has been written and cannot be needed again: its body goes (a prompt can be large).
    void release_body()
    {
        if (m_had_body)
            std::string().swap(m_message.body());
        m_had_body = false;
    }

    template<typename Handler>
    auto on_executor(Handler handler)
    {
        return async_asio::bind_executor(m_executor, std::move(handler));
    }

    void take_connection()
    {
        if (auto idle = m_connections.take(*m_target.address)) {
            m_socket.emplace(std::move(*idle));
            m_reused = true;
            return send();
        }
        connect();
    }

    // A host name is resolved on the resolver's own thread (one per loop that ever resolves one; addresses
    // given as IP addresses or "localhost" never are).
    void resolve()
    {
        m_resolver.emplace(m_executor);
        m_pending = true;
        m_resolver->async_resolve(m_target.host_name, std::to_string(m_target.port),
            on_executor([self = shared_from_this()](async_error const& error, async_tcp::resolver::results_type results) {
                self->on_resolved(error, results);
            }));
    }

    void on_resolved(async_error const& error, async_tcp::resolver::results_type const& results)
    {
        m_pending = false;
        if (m_finished)
            return;
        if (m_ending != Ending::None)
            return ended();
        if (error || results.empty()) {
            m_never_sent = true;
            auto failure = make_error(HttpErrorKind::Transport,
                fmt::format("error sending request for url ({}): Could not resolve host: {}", m_shown_url, m_target.host_name));
            failure.never_sent = true;
            return finish(std::unexpected(std::move(failure)));
        }
        m_target.address = results.begin()->endpoint();
        take_connection();
    }

    void connect()
    {
        m_reused = false;
        m_socket.emplace(m_executor);
        m_pending = true;
        m_socket->async_connect(*m_target.address, on_executor([self = shared_from_this()](async_error const& error) {
            self->on_connected(error);
        }));
    }

    void on_connected(async_error const& error)
    {
        m_pending = false;
        if (m_finished)
            return;
        if (m_ending != Ending::None)
            return ended();
        if (error) {
            m_never_sent = true;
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

    void new_parser()
    {
        m_parser.emplace();
        m_parser->header_limit(LOOP_MAX_REPLY_HEAD_BYTES);
        m_parser->skip(m_request.method == HttpMethod::Head);
        // NOTE: Not boost::none, which this Beast takes for a limit below every length.
        m_parser->body_limit(m_request.max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max()));
    }

    void send()
    {
        new_parser();
        m_buffer.clear();
        m_pending = true;
        async_http::async_write(*m_socket, m_message,
            on_executor([self = shared_from_this()](async_error const& error, std::size_t) { self->on_sent(error); }));
    }

    void on_sent(async_error const& error)
    {
        m_pending = false;
        if (step_failed(error))
            return;
        // On a fresh connection the request has reached the peer; one sent on a reused connection may have to
        // go again on a fresh one until the reply begins.
        if (!m_reused)
            release_body();
        read_head();
    }

    void read_head()
    {
        m_pending = true;
        async_http::async_read_header(*m_socket, m_buffer, *m_parser,
            on_executor([self = shared_from_this()](async_error const& error, std::size_t) { self->on_head(error); }));
    }

    void on_head(async_error const& error)
    {
        m_pending = false;
        if (step_failed(error))
            return;
        release_body();
        int const status = static_cast<int>(m_parser->get().result_int());
        // An interim answer (100 Continue and the like) comes before the real one.
        if (status >= 100 && status < 200 && status != 101) {
            new_parser();
            return read_head();
        }
        // NOTE: This Beast checks its body limit against chunks only, never against an announced length.
        auto const length = m_parser->content_length();
        if (!m_parser->is_done() && length && m_request.max_body_bytes && *length > *m_request.max_body_bytes)
            return on_failed(async_http::error::body_limit);
        m_delivers_chunks = m_handlers.on_chunk && is_success_status(status);
        m_in_body = true;
        if (!m_request.timeout && m_request.answer_timeout)
            m_timer.cancel();
        if (m_handlers.on_head) {
            auto const headers = reply_headers();
            if (!hand_over([&] { return m_handlers.on_head(status, headers); }))
                return;
        }
        proceed();
    }

    // Runs a reader's handler and follows its answer; false when the call has ended meanwhile (or is ending).
    template<typename Handler>
    bool hand_over(Handler const& handler)
    {
        ReadControl control = ReadControl::Stop;
        m_delivering = true;
        try {
            control = handler();
        } catch (...) {
            // No exception leaves an event loop: a reader that throws has stopped reading.
        }
        m_delivering = false;
        if (m_finished)
            return false;
        if (m_ending != Ending::None) {
            ended();
            return false;
        }
        if (control == ReadControl::Stop) {
            end(Ending::Cancelled);
            return false;
        }
        if (control == ReadControl::Done)
            begin_reader_done();
        return true;
    }

    void begin_reader_done()
    {
        if (m_reader_done)
            return;
        m_reader_done = true;
        m_grace_timer.expires_after(LOOP_READER_DONE_GRACE);
        m_grace_timer.async_wait([weak = weak_from_this()](async_error const& error) {
            auto self = weak.lock();
            if (self && !error && !self->m_finished)
                self->finish_as_read();
        });
    }

    // Goes on with the body: the piece held back by a pause first, then the next read, unless paused.
    void proceed()
    {
        if (m_finished || m_paused)
            return;
        if (m_held > 0) {
            auto const held = std::exchange(m_held, 0);
            if (!take_piece(held))
                return;
            if (m_paused)
                return;
        }
        if (m_parser->is_done())
            return complete();
        read_body();
    }

    void read_body()
    {
        if (m_piece.empty()) {
            m_piece.resize(BODY_PIECE_BYTES);
            m_buffer.reserve(BODY_PIECE_BYTES);
        }
        auto& body = m_parser->get().body();
        body.data = m_piece.data();
        body.size = m_piece.size();
        m_pending = true;
        async_http::async_read_some(*m_socket, m_buffer, *m_parser,
            on_executor([self = shared_from_this()](async_error const& error, std::size_t) { self->on_body(error); }));
    }

    void on_body(async_error error)
    {
        m_pending = false;
        // A full piece is no fault: the next read takes the rest.
        if (error == async_http::error::need_buffer)
            error = {};
        if (step_failed(error))
            return;
        auto const received = m_piece.size() - m_parser->get().body().size;
        if (received > 0 && m_paused) {
            m_held = received;
            return;
        }
        if (received > 0 && !take_piece(received))
            return;
        proceed();
    }

    // Hands `size` bytes of the piece over, keeps them, or drops them for a reader that is done; false when the
    // call has ended meanwhile.
    bool take_piece(std::size_t size)
    {
        std::string_view const piece(m_piece.data(), size);
        if (m_reader_done) {
            m_dropped += size;
            if (m_dropped > LOOP_READER_DONE_MAX_DROPPED_BYTES) {
                finish_as_read();
                return false;
            }
            return true;
        }
        if (!m_delivers_chunks) {
            m_body.append(piece);
            return true;
        }
        return hand_over([&] { return m_handlers.on_chunk(piece); });
    }

    std::vector<HttpHeader> reply_headers() const
    {
        std::vector<HttpHeader> headers;
        for (auto const& field : m_parser->get())
            headers.push_back(HttpHeader { std::string(field.name_string()), std::string(field.value()) });
        return headers;
    }

    HttpResponse reply_as_read()
    {
        HttpResponse response;
        response.status = static_cast<int>(m_parser->get().result_int());
        response.headers = reply_headers();
        response.body = std::move(m_body);
        return response;
    }

    void complete()
    {
        auto response = reply_as_read();
        if (m_parser->get().keep_alive() && m_buffer.size() == 0) {
            m_connections.give(*m_target.address, std::move(*m_socket));
            m_socket.reset();
        }
        finish(std::move(response));
    }

    // A reader that was done has all it wanted: the reply counts as read, and its connection, whose reply did
    // not end in time, is closed.
    void finish_as_read() { finish(reply_as_read()); }

    // Reports the call's end when it was stopped, cancelled or timed out meanwhile, or when its last step
    // failed; false when it goes on.
    bool step_failed(async_error const& error)
    {
        if (m_finished)
            return true;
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
        bool const reply_began = (m_parser && m_parser->got_some()) || m_buffer.size() > 0;
        // An idle connection that the peer closed while it waited fails the write or the read's first byte:
        // nothing of the call was answered, and a fresh connection carries it.
        if (m_reused && !reply_began) {
            close_socket();
            return connect();
        }
        // The reader had everything it wanted before the connection failed.
        if (m_reader_done)
            return finish_as_read();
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
        // A pending connect, write or read ends with an abort, and its handler reports the ending; a reader's
        // handler that is running reports it when it returns. Otherwise (paused, or between two steps) it is
        // reported now. The connection is reset, not closed: a server takes a plain close for a client that
        // has asked all it will and still waits for the answer.
        close_socket(true);
        if (m_resolver)
            m_resolver->cancel();
        if (!m_pending && !m_delivering)
            ended();
    }

    void ended()
    {
        if (m_ending == Ending::TimedOut)
            return fail(HttpErrorKind::Timeout, fmt::format("{} for url ({}): Operation timed out",
                                                    answered() ? "error reading response body" : "error sending request", m_shown_url));
        fail(HttpErrorKind::Cancelled, fmt::format("request for url ({}) was cancelled", m_shown_url));
    }

    bool answered() const { return m_parser && m_parser->is_header_done(); }

    HttpError make_error(HttpErrorKind kind, std::string message)
    {
        HttpError error;
        error.kind = kind;
        error.message = std::move(message);
        if (answered()) {
            error.status = static_cast<int>(m_parser->get().result_int());
            error.headers = reply_headers();
            error.partial_body = std::move(m_body);
        }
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
        m_grace_timer.cancel();
        close_socket();
        m_stop_watch.reset();
        m_piece = {};
        // The handlers go with the call: they may hold the objects that hold it.
        auto handlers = std::move(m_handlers);
        m_handlers = {};
        if (handlers.done)
            handlers.done(std::move(result));
    }

    Names const m_names;
    async_asio::any_io_executor m_executor;
    HttpRequest m_request;
    HttpStreamHandlers m_handlers;
    std::string m_shown_url;
    async_asio::steady_timer m_timer;
    async_asio::steady_timer m_grace_timer;
    LoopConnections& m_connections;
    AsyncTarget m_target;
    async_http::request<async_http::string_body> m_message;
    // The request has a body, still held by m_message.
    bool m_had_body { false };
    std::optional<async_tcp::resolver> m_resolver;
    std::optional<async_tcp::socket> m_socket;
    // The connection was kept from an earlier call, and may have been closed by the peer since.
    bool m_reused { false };
    boost::beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    // Where the body's pieces are read to, and the body kept whole (a reply whose pieces are not handed over).
    std::string m_piece;
    std::string m_body;
    bool m_delivers_chunks { false };
    // The head has been read: what follows is the body.
    bool m_in_body { false };
    // A connect, write or read is on its way.
    bool m_pending { false };
    // A reader's handler is running.
    bool m_delivering { false };
    bool m_paused { false };
    bool m_resume_posted { false };
    // Bytes of m_piece read while paused, handed over on resume.
    std::size_t m_held { 0 };
    bool m_reader_done { false };
    std::size_t m_dropped { 0 };
    bool m_never_sent { false };
    std::optional<std::stop_callback<std::function<void()>>> m_stop_watch;
    Ending m_ending { Ending::None };
    bool m_finished { false };
};

std::shared_ptr<Exchange> start_exchange(boost::asio::any_io_executor const& executor, HttpRequest request,
    HttpStreamHandlers handlers, Exchange::Names names)
{
    auto exchange = std::make_shared<Exchange>(executor, std::move(request), std::move(handlers), names);
    async_asio::post(executor, [exchange] { exchange->start(); });
    return exchange;
}

}

void http_send_async(boost::asio::any_io_executor const& executor, HttpRequest request, HttpReplyHandler done)
{
    start_exchange(executor, std::move(request), HttpStreamHandlers { .done = std::move(done) }, Exchange::Names::Refused);
}

std::shared_ptr<HttpStreamCall> http_stream_async(boost::asio::any_io_executor const& executor, HttpRequest request,
    HttpStreamHandlers handlers)
{
    return start_exchange(executor, std::move(request), std::move(handlers), Exchange::Names::Resolved);
}

}
