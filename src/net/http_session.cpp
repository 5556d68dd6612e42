#include "net/http_session.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "core/text.h"
#include "net/http_status.h"

namespace zolta::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// A body that arrives with no byte for this long is given up (408).
constexpr auto BODY_IDLE_TIMEOUT = std::chrono::seconds(30);
// A client that takes none of an answer's bytes for this long is given up.
constexpr auto WRITE_IDLE_TIMEOUT = std::chrono::seconds(30);
// An answer goes out in writes of at most this much, each with its own deadline.
constexpr std::size_t WRITE_SLICE_BYTES = 256 * 1024;
// A file (or another piece source) goes out in pieces of this size, each read on the handler pool.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// What one plain read takes: a request head's first bytes, or what a client sends while it is answered.
constexpr std::size_t READ_BYTES = 4096;
// After a refusal given before the body was read, and after any answer that closes the connection, the server
// stops sending and reads on for this long (or this much), dropping what arrives, before it closes. Closing
// with unread bytes makes the kernel reset the connection, and a reset can destroy the answer before the
// client has read it.
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(3);
constexpr std::size_t LINGER_MAX_BYTES = 8 * 1024 * 1024;
// A buffer above this size is given back once its answer is out, so that an idle connection stays small.
constexpr std::size_t KEPT_BUFFER_BYTES = 64 * 1024;

constexpr std::string_view CHUNKED_END = "0\r\n\r\n";

// The value of the first header line named `name` in the raw head `head`, without the white space after the
// colon but with any before the line's end (which the parser drops). Nothing when no line has that name, or
// when the value goes on over a folded line, which the parser's value then stands for.
std::optional<std::string_view> verbatim_value(std::string_view head, std::string_view name)
{
    auto const first_line_end = head.find("\r\n");
    if (first_line_end == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = head.substr(first_line_end + 2);
    while (!rest.empty()) {
        auto const end = rest.find("\r\n");
        if (end == std::string_view::npos || end == 0)
            return std::nullopt;
        std::string_view const line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        auto const colon = line.find(':');
        if (colon == std::string_view::npos || !equals_ignoring_ascii_case(line.substr(0, colon), name))
            continue;
        if (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        return value;
    }
    return std::nullopt;
}

bool is_served_method(http::verb method)
{
    switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::patch:
    case http::verb::delete_:
    case http::verb::options:
        return true;
    default:
        return false;
    }
}

std::string_view view(boost::beast::string_view text)
{
    return { text.data(), text.size() };
}

bool is_parse_error(error_code const& error)
{
    return error.category() == http::make_error_code(http::error::bad_method).category();
}

// Statuses whose answers never carry a body.
bool allows_body(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

// Framing is the server's own business: a handler's header that would contradict it is dropped.
bool is_framing_header(std::string_view name)
{
    return equals_ignoring_ascii_case(name, "content-length") || equals_ignoring_ascii_case(name, "transfer-encoding")
        || equals_ignoring_ascii_case(name, "connection");
}

// A header line as it may go on the wire: a name that is a token, and a value without line breaks (which
// would start a header of the client's choosing).
void append_header(std::string& head, std::string_view name, std::string_view value)
{
    if (name.empty())
        return;
    for (char c : name) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == ':')
            return;
    }
    head.append(name);
    head.append(": ");
    for (char c : value)
        head.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    head.append("\r\n");
}

// The query of a request target: "name=value" pairs split at "&", each side decoded with "+" as a blank;
// pairs without a name are skipped.
std::multimap<std::string, std::string> parse_query(std::string_view query)
{
    std::multimap<std::string, std::string> parsed;
    while (!query.empty()) {
        auto const end = query.find('&');
        auto const pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        auto const equals = pair.find('=');
        auto const name = pair.substr(0, equals);
        if (name.empty())
            continue;
        auto const value = equals == std::string_view::npos ? std::string_view {} : pair.substr(equals + 1);
        parsed.emplace(percent_decode(name, true), percent_decode(value, true));
    }
    return parsed;
}

}

ServerCore::ServerCore(HttpServerOptions server_options, HttpRouter server_router, HttpGuard server_guard)
    : options(std::move(server_options))
    , router(std::move(server_router))
    , guard(std::move(server_guard))
    , handlers({ .max_threads = std::max<std::size_t>(options.max_handler_threads, 1),
          .min_threads = 0,
          .idle_timeout = std::chrono::seconds(5) })
{
}

void ServerCore::add(std::shared_ptr<HttpSession> const& session)
{
    std::lock_guard lock(m_mutex);
    m_sessions.emplace(session.get(), session);
}

void ServerCore::remove(HttpSession const* session)
{
    std::lock_guard lock(m_mutex);
    m_sessions.erase(session);
    m_changed.notify_all();
}

std::vector<std::shared_ptr<HttpSession>> ServerCore::sessions() const
{
    std::vector<std::shared_ptr<HttpSession>> alive;
    std::lock_guard lock(m_mutex);
    for (auto const& [key, session] : m_sessions) {
        if (auto held = session.lock())
            alive.push_back(std::move(held));
    }
    return alive;
}

void ServerCore::begin_request()
{
    std::lock_guard lock(m_mutex);
    ++m_requests;
}

void ServerCore::end_request()
{
    std::lock_guard lock(m_mutex);
    --m_requests;
    m_changed.notify_all();
}

bool ServerCore::wait_for_requests(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] { return m_requests == 0; });
}

bool ServerCore::wait_for_sessions(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] { return m_sessions.empty(); });
}

}

namespace zolta::net {

HttpResponder::HttpResponder(std::shared_ptr<detail::HttpResponderState> state)
    : m_state(std::move(state))
{
}

boost::asio::any_io_executor const& HttpResponder::executor() const
{
    return m_state->session->executor();
}

void HttpResponder::reply(HttpResponse response) const
{
    if (m_state->take())
        m_state->session->post_answer(std::move(response));
}

void HttpResponder::reply_from_pool(std::function<HttpResponse()> work) const
{
    auto state = m_state;
    bool posted = false;
    try {
        posted = state->session->core().handlers.post([state, work = std::move(work)] {
            HttpResponse response;
            try {
                response = work();
            } catch (...) {
                response = HttpResponse::text(500, "Internal Server Error");
            }
            HttpResponder(state).reply(std::move(response));
        });
    } catch (std::exception const&) {
        // No thread could be started: answered below.
    }
    if (!posted && state->take())
        state->session->post_answer(HttpResponse::text(503, "Service Unavailable"), true);
}

}

namespace zolta::net::detail {

HttpSession::HttpSession(ServerCore& core, tcp::socket socket)
    : m_core(core)
    , m_socket(std::move(socket))
    , m_executor(m_socket.get_executor())
    , m_timer(m_executor)
    , m_buffer(core.options.max_head_bytes + READ_BYTES)
{
}

HttpSession::~HttpSession()
{
    if (m_stream)
        m_stream->stream().end();
    finish_request();
    m_core.remove(this);
}

void HttpSession::start()
{
    asio::post(m_executor, [self = shared_from_this()] { self->await_request(); });
}

void HttpSession::drain()
{
    if (m_phase == Phase::Idle || m_phase == Phase::Head)
        return close();
    m_close_after = true;
}

void HttpSession::cut()
{
    m_close_after = true;
    if (!m_stream)
        return;
    // A stream whose head is still being written is cut as soon as the head is out.
    m_cut_requested = true;
    if (m_phase == Phase::Streaming && !m_writing)
        stream_step();
}

void HttpSession::abort()
{
    close();
}

void HttpSession::end_stream_now()
{
    if (m_stream)
        m_stream->stream().end();
}

void HttpSession::arm(std::chrono::steady_clock::duration timeout)
{
    m_deadline = std::chrono::steady_clock::now() + timeout;
    // The timer waits for the earliest deadline only; a later one is looked at when it fires. Most deadlines
    // are pushed back long before they pass, so a request costs no timer operation at all.
    if (!m_timer_waiting || m_deadline < m_timer_expiry)
        wait_for_deadline();
}

void HttpSession::disarm()
{
    m_deadline = std::chrono::steady_clock::time_point::max();
}

void HttpSession::wait_for_deadline()
{
    auto const generation = ++m_timer_generation;
    m_timer_waiting = true;
    m_timer_expiry = m_deadline;
    m_timer.expires_at(m_deadline);
    m_timer.async_wait([self = shared_from_this(), generation](error_code const&) {
        if (generation != self->m_timer_generation)
            return;
        self->m_timer_waiting = false;
        if (self->m_phase == Phase::Closed || self->m_deadline == std::chrono::steady_clock::time_point::max())
            return;
        if (std::chrono::steady_clock::now() < self->m_deadline)
            return self->wait_for_deadline();
        self->disarm();
        self->on_deadline();
    });
}

void HttpSession::on_deadline()
{
    switch (m_phase) {
    case Phase::Head:
    case Phase::Body: {
        // The pending read ends with an abort, and its handler answers 408.
        m_timed_out = true;
        error_code ignored;
        m_socket.cancel(ignored);
        return;
    }
    case Phase::Streaming:
        if (!m_writing && m_stream) {
            auto const& options = m_stream->stream().options();
            send(chunk(options.keep_alive_bytes), &HttpSession::stream_sent);
            return;
        }
        return close();
    case Phase::Handling:
        return;
    default:
        return close();
    }
}

void HttpSession::await_request()
{
    if (m_phase == Phase::Closed)
        return;
    if (m_core.draining || m_core.stopping)
        return close();
    m_phase = Phase::Idle;
    if (m_buffer.size() > 0)
        return begin_head();
    // A kept-alive connection may wait this long for its next request; a new one as long for its first.
    arm(m_core.options.keep_alive);
    // A read started while the last answer was written may be pending already; it leads here.
    if (!m_reading)
        read_some();
}

void HttpSession::read_some()
{
    m_reading = true;
    m_socket.async_read_some(m_buffer.prepare(READ_BYTES),
        [self = shared_from_this()](error_code const& error, std::size_t count) { self->on_read(error, count); });
}

void HttpSession::on_read(error_code const& error, std::size_t count)
{
    m_reading = false;
    if (m_phase == Phase::Lingering)
        return on_linger(error, count);
    if (m_phase == Phase::Closed)
        return;
    if (m_phase == Phase::Head)
        return on_head_bytes(error, count);
    if (error)
        return m_phase == Phase::Idle ? close() : client_left();
    m_buffer.commit(count);
    // While an answer is on its way the bytes wait: they are the client's next request.
    if (m_phase == Phase::Idle)
        begin_head();
}

void HttpSession::begin_head()
{
    m_phase = Phase::Head;
    m_timed_out = false;
    m_head_only = false;
    m_http10 = false;
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_core.options.max_head_bytes));
    // The body's limit is set once the guard has let the request through. NOTE: Not boost::none, which this
    // Beast takes for a limit below every length.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_raw_head.clear();
    arm(m_core.options.head_deadline);
    parse_head();
}

void HttpSession::parse_head()
{
    // The parser takes the request line as soon as it is whole and the header lines once they all are; the
    // bytes it took are kept, so that the verbatim headers can be read from them as sent.
    while (m_buffer.size() > 0 && !m_parser->is_header_done()) {
        error_code error;
        auto const used = m_parser->put(m_buffer.data(), error);
        if (!m_core.options.verbatim_headers.empty())
            m_raw_head.append(static_cast<char const*>(m_buffer.data().data()), used);
        m_buffer.consume(used);
        if (error == http::error::need_more)
            break;
        if (error)
            return on_head(error);
    }
    if (m_parser->is_header_done())
        return on_head({});
    read_some();
}

void HttpSession::on_head_bytes(error_code const& error, std::size_t count)
{
    // The deadline can pass while a read that succeeded waits for its turn, too late for the cancel to reach
    // it: the head has had its time all the same.
    if (m_timed_out)
        return on_head(asio::error::operation_aborted);
    if (!error) {
        m_buffer.commit(count);
        return parse_head();
    }
    // The client ended its side: before any byte of a request that is a plain goodbye, within one a cut.
    if (error == asio::error::eof)
        return on_head(m_parser->got_some() ? http::error::partial_message : http::error::end_of_stream);
    on_head(error);
}

void HttpSession::on_head(error_code const& error)
{
    if (m_phase == Phase::Closed)
        return;
    disarm();
    if (error)
        return on_read_failed(error);
    check_head();
}

void HttpSession::on_read_failed(error_code const& error)
{
    if (m_timed_out)
        return refuse(408, "Request Timeout");
    if (m_phase == Phase::Head && (error == http::error::header_limit || error == http::error::buffer_overflow))
        return refuse(431, "Request Header Fields Too Large");
    if (error == http::error::body_limit)
        return refuse(413, "Payload Too Large");
    // The client hung up in the middle of its request.
    if (error == http::error::end_of_stream || error == http::error::partial_message)
        return close();
    // Content-Length with Transfer-Encoding, two different lengths, a malformed line or chunk: all refused.
    if (is_parse_error(error))
        return refuse(400, "Bad Request");
    close();
}

void HttpSession::check_head()
{
    // The parser has taken only HTTP/1.0 and HTTP/1.1 (another version is a malformed head, 400).
    auto const& message = m_parser->get();
    if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) > m_core.options.max_header_lines)
        return refuse(431, "Request Header Fields Too Large");
    std::string_view const target = view(message.target());
    if (target.size() > m_core.options.max_target_bytes)
        return refuse(414, "URI Too Long");
    if (!is_served_method(message.method()))
        return refuse(501, "Not Implemented");
    if (!target.starts_with('/'))
        return refuse(400, "Bad Request");
    // A transfer coding other than chunked leaves the body's end unknown: whatever follows could be taken
    // for the next request.
    if (message.find(http::field::transfer_encoding) != message.end() && !m_parser->chunked())
        return refuse(501, "Not Implemented");

    m_http10 = message.version() == 10;
    m_keep_alive = m_parser->keep_alive();
    m_head_only = message.method() == http::verb::head;
    m_body_unread = m_parser->chunked() || m_parser->content_length().value_or(0) > 0;
    m_client_stop = std::stop_source();

    HttpRequest request;
    request.method = std::string(view(message.method_string()));
    auto const question = target.find('?');
    request.raw_path = std::string(target.substr(0, question));
    request.path = percent_decode(request.raw_path);
    if (question != std::string_view::npos)
        request.query = parse_query(target.substr(question + 1));
    for (auto const& field : message)
        request.headers.emplace(std::string(view(field.name_string())), std::string(view(field.value())));
    for (auto const& name : m_core.options.verbatim_headers) {
        // NOTE: A multimap's find() may answer any of several equal keys; lower_bound answers the first one.
        auto found = request.headers.lower_bound(name);
        if (found == request.headers.end() || HeaderNameLess {}(name, found->first))
            continue;
        if (auto raw = verbatim_value(m_raw_head, name))
            found->second = std::string(*raw);
    }
    if (m_raw_head.capacity() > READ_BYTES)
        std::string().swap(m_raw_head);
    if (m_remote_address.empty()) {
        error_code ignored;
        auto const remote = m_socket.remote_endpoint(ignored);
        if (!ignored)
            m_remote_address = remote.address().to_string();
    }
    request.remote_address = m_remote_address;
    request.client_gone = m_client_stop.get_token();
    m_request = std::move(request);

    m_core.begin_request();
    m_counted = true;
    if (m_core.draining)
        m_close_after = true;

    std::optional<HttpResponse> refusal;
    if (m_core.guard) {
        try {
            refusal = m_core.guard(m_request);
        } catch (...) {
            refusal = HttpResponse::text(500, "Internal Server Error");
        }
    }
    if (refusal)
        return answer(std::move(*refusal));
    if (m_parser->content_length().value_or(0) > m_core.options.max_body_bytes)
        return refuse(413, "Payload Too Large");
    if (!m_body_unread)
        return dispatch();

    m_parser->body_limit(m_core.options.max_body_bytes);
    auto const expect = m_request.header("Expect");
    if (!m_http10 && expect && equals_ignoring_ascii_case(*expect, "100-continue")) {
        m_phase = Phase::Body;
        return send("HTTP/1.1 100 Continue\r\n\r\n", &HttpSession::read_body);
    }
    read_body();
}

void HttpSession::read_body()
{
    m_phase = Phase::Body;
    m_timed_out = false;
    arm(BODY_IDLE_TIMEOUT);
    http::async_read_some(m_socket, m_buffer, *m_parser,
        [self = shared_from_this()](error_code const& error, std::size_t) { self->on_body(error); });
}

void HttpSession::on_body(error_code const& error)
{
    if (m_phase == Phase::Closed)
        return;
    disarm();
    if (error)
        return on_read_failed(error);
    if (!m_parser->is_done())
        return read_body();
    m_body_unread = false;
    m_request.body = std::move(m_parser->get().body());
    dispatch();
}

void HttpSession::dispatch()
{
    m_phase = Phase::Handling;
    m_parser.reset();
    auto const thread = m_core.router.handler_thread(m_request);
    if (thread == HandlerThread::Io)
        return answer(handle(m_request));
    // While the handler runs, a read tells at once when the client leaves (and takes its next request early).
    if (m_buffer.size() == 0 && !m_reading)
        read_some();
    HttpResponder responder(std::make_shared<HttpResponderState>(shared_from_this()));
    if (thread == HandlerThread::Async)
        return run_async_handler(std::move(responder));
    responder.reply_from_pool(
        [self = shared_from_this(), request = std::move(m_request)]() mutable { return self->handle(request); });
}

HttpResponse HttpSession::handle(HttpRequest& request) const
{
    try {
        return m_core.router.dispatch(request);
    } catch (...) {
        return HttpResponse::text(500, "Internal Server Error");
    }
}

void HttpSession::run_async_handler(HttpResponder responder)
{
    try {
        m_core.router.dispatch_async(std::move(m_request), responder);
    } catch (...) {
        responder.reply(HttpResponse::text(500, "Internal Server Error"));
    }
}

void HttpSession::post_answer(HttpResponse response, bool close_after)
{
    asio::post(m_executor, [self = shared_from_this(), response = std::move(response), close_after]() mutable {
        if (close_after)
            self->m_close_after = true;
        self->answer(std::move(response));
    });
}

HttpResponderState::HttpResponderState(std::shared_ptr<HttpSession> answered_session)
    : session(std::move(answered_session))
{
}

HttpResponderState::~HttpResponderState()
{
    // A handler that lost its responder without answering must not leave the client waiting. NOTE: Not while
    // the server stops: the event loops may be going, and the connection closes anyway.
    if (answered || session->core().stopping)
        return;
    try {
        session->post_answer(HttpResponse::text(500, "Internal Server Error"));
    } catch (...) {
    }
}

void HttpSession::refuse(int status, std::string_view text)
{
    // Whatever the client sent after this point is not read as a request.
    m_body_unread = true;
    m_close_after = true;
    answer(HttpResponse::text(status, std::string(text)));
}

std::string HttpSession::head_for(HttpResponse const& response, bool body_allowed) const
{
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
        zolta::http_reason_phrase(response.status).value_or("Unknown"));
    bool const has_content = response.stream || response.pieces || !response.body.empty();
    if (!response.content_type.empty())
        append_header(head, "Content-Type", response.content_type);
    else if (has_content)
        append_header(head, "Content-Type", "application/octet-stream");
    for (auto const& [name, value] : response.headers) {
        if (!is_framing_header(name))
            append_header(head, name, value);
    }
    if (body_allowed) {
        if (response.stream) {
            if (!m_http10)
                head.append("Transfer-Encoding: chunked\r\n");
        } else {
            auto const length = response.pieces ? response.pieces->length() : response.body.size();
            head.append(fmt::format("Content-Length: {}\r\n", length));
        }
    }
    if (m_close_after)
        head.append("Connection: close\r\n");
    else if (m_http10)
        head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    return head;
}

void HttpSession::answer(HttpResponse response)
{
    if (m_phase == Phase::Closed)
        return;
    disarm();
    m_phase = Phase::Answering;
    if (m_core.draining)
        m_close_after = true;
    if (!m_keep_alive || m_body_unread)
        m_close_after = true;
    bool const body_allowed = allows_body(response.status);
    // A stream sent to an HTTP/1.0 client ends with the connection.
    if (body_allowed && response.stream && m_http10)
        m_close_after = true;
    auto head = head_for(response, body_allowed);
    if (!body_allowed || m_head_only) {
        // A HEAD request learns the answer's length and type; a stream it would have had ends here.
        response.stream.reset();
        return send(std::move(head), &HttpSession::after_answer);
    }
    if (response.stream)
        return begin_stream(std::move(response.stream), std::move(head));
    if (response.pieces) {
        m_pieces = std::move(response.pieces);
        m_pieces_sent = 0;
        return send(std::move(head), &HttpSession::pieces_next);
    }
    head.append(response.body);
    send(std::move(head), &HttpSession::after_answer);
}

void HttpSession::send(std::string bytes, Step next)
{
    m_out = std::move(bytes);
    m_out_offset = 0;
    m_after_write = next;
    write_slice();
}

void HttpSession::write_slice()
{
    auto const count = std::min(WRITE_SLICE_BYTES, m_out.size() - m_out_offset);
    m_writing = true;
    arm(WRITE_IDLE_TIMEOUT);
    asio::async_write(m_socket, asio::buffer(m_out.data() + m_out_offset, count),
        [self = shared_from_this()](error_code const& error, std::size_t written) { self->on_written(error, written); });
}

void HttpSession::on_written(error_code const& error, std::size_t count)
{
    m_writing = false;
    if (m_phase == Phase::Closed)
        return;
    disarm();
    if (error)
        return client_left();
    m_out_offset += count;
    if (m_out_offset < m_out.size())
        return write_slice();
    if (m_out.capacity() > KEPT_BUFFER_BYTES)
        std::string().swap(m_out);
    else
        m_out.clear();
    (this->*std::exchange(m_after_write, nullptr))();
}

std::string HttpSession::chunk(std::string_view bytes) const
{
    if (!m_chunked)
        return std::string(bytes);
    if (bytes.empty())
        return {};
    return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

void HttpSession::begin_stream(std::shared_ptr<StreamBody> stream, std::string head)
{
    m_stream = std::move(stream);
    m_chunked = !m_http10;
    // The producers wake the session through its strand; a session that has gone is not woken.
    std::weak_ptr<HttpSession> weak = shared_from_this();
    m_stream->stream().attach([weak, executor = m_executor] {
        asio::post(executor, [weak] {
            if (auto self = weak.lock())
                self->on_stream_ready();
        });
    });
    if (m_core.cutting)
        m_cut_requested = true;
    send(std::move(head), &HttpSession::stream_step);
}

void HttpSession::stream_step()
{
    m_phase = Phase::Streaming;
    auto& stream = m_stream->stream();
    if (m_cut_requested) {
        auto last = chunk(stream.cut());
        if (m_chunked)
            last.append(CHUNKED_END);
        m_close_after = true;
        return send(std::move(last), &HttpSession::stream_done);
    }
    auto taken = stream.take();
    if (taken.bytes.empty() && !taken.finished) {
        // Nothing to say: the keep-alive bytes go out once the stream has been quiet for its period.
        if (auto const& keep_alive = stream.options().keep_alive)
            arm(*keep_alive);
        return;
    }
    auto bytes = chunk(taken.bytes);
    if (taken.finished) {
        if (m_chunked)
            bytes.append(CHUNKED_END);
        return send(std::move(bytes), &HttpSession::stream_done);
    }
    send(std::move(bytes), &HttpSession::stream_sent);
}

void HttpSession::stream_sent()
{
    m_stream->stream().sent();
    stream_step();
}

void HttpSession::on_stream_ready()
{
    if (m_phase == Phase::Streaming && !m_writing)
        stream_step();
}

void HttpSession::stream_done()
{
    // Let the stream's owners go here, on the server's thread, once its last byte is out.
    m_stream->stream().end();
    m_stream.reset();
    after_answer();
}

void HttpSession::pieces_next()
{
    if (m_pieces_sent >= m_pieces->length()) {
        m_pieces.reset();
        return after_answer();
    }
    auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_BYTES, m_pieces->length() - m_pieces_sent));
    bool posted = false;
    try {
        posted = m_core.handlers.post([self = shared_from_this(), pieces = m_pieces, count] {
            std::string piece;
            bool const read = pieces->next(count, piece).has_value() && !piece.empty();
            asio::post(self->m_executor,
                [self, piece = std::move(piece), read]() mutable { self->on_piece(std::move(piece), read); });
        });
    } catch (std::exception const&) {
    }
    // The head is out already: a body that cannot be read ends the connection, which the client sees as a
    // body shorter than announced.
    if (!posted)
        close();
}

void HttpSession::on_piece(std::string piece, bool read)
{
    if (m_phase == Phase::Closed)
        return;
    if (!read)
        return close();
    m_pieces_sent += piece.size();
    send(std::move(piece), &HttpSession::pieces_next);
}

void HttpSession::after_answer()
{
    finish_request();
    m_request = HttpRequest();
    if (m_close_after)
        return linger();
    // NOTE: Never while a read is pending: it writes into the buffer's memory.
    if (m_buffer.capacity() > KEPT_BUFFER_BYTES && m_buffer.size() == 0 && !m_reading)
        m_buffer.shrink_to_fit();
    await_request();
}

void HttpSession::linger()
{
    m_phase = Phase::Lingering;
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_lingered = m_buffer.size();
    m_buffer.consume(m_buffer.size());
    arm(LINGER_TIMEOUT);
    // A read that watched the client during the answer is pending already; it continues the lingering.
    if (!m_reading)
        on_linger({}, 0);
}

void HttpSession::on_linger(error_code const& error, std::size_t count)
{
    if (error)
        return close();
    m_lingered += count;
    if (m_lingered >= LINGER_MAX_BYTES)
        return close();
    m_buffer.consume(m_buffer.size());
    m_reading = true;
    m_socket.async_read_some(m_buffer.prepare(READ_BYTES),
        [self = shared_from_this()](error_code const& read_error, std::size_t read) { self->on_read(read_error, read); });
}

void HttpSession::client_left()
{
    close();
}

void HttpSession::finish_request()
{
    if (m_counted) {
        m_counted = false;
        m_core.end_request();
    }
}

void HttpSession::close()
{
    if (m_phase == Phase::Closed)
        return;
    m_phase = Phase::Closed;
    disarm();
    ++m_timer_generation;
    m_timer.cancel();
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    if (m_stream) {
        m_stream->stream().end();
        m_stream.reset();
    }
    m_pieces.reset();
    finish_request();
    // Last: stop callbacks of a handler that still runs may take a while, and nothing here depends on them.
    m_client_stop.request_stop();
}

}
