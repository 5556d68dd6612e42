// One connection, reading a request: its head, checked as HTTP/1.1 asks, everything that can refuse it decided
// on that head, then its body at a least rate, into memory the server's budget for bodies grants as it grows,
// or into a file.

#include <algorithm>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "core/text.h"
#include "net/http_session.h"
#include "net/request_head.h"

namespace zolta::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

// A body that arrives with no byte for this long is given up (408), whatever its rate so far.
constexpr auto BODY_IDLE_TIMEOUT = std::chrono::seconds(30);

std::string_view view(boost::beast::string_view text)
{
    return { text.data(), text.size() };
}

bool is_parse_error(error_code const& error)
{
    return error.category() == http::make_error_code(http::error::bad_method).category();
}

}

void HttpSession::begin_head()
{
    enter(Phase::Head);
    m_timed_out = false;
    m_head_only = false;
    m_http10 = false;
    m_head_folded = false;
    m_head_line_start = false;
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_core.options.max_head_bytes));
    // The body's limit is set once the head is decided on. NOTE: Not boost::none, which this Beast takes for a
    // limit below every length.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_raw_head.clear();
    arm(m_core.options.head_deadline);
    parse_head();
}

bool HttpSession::skip_empty_lines()
{
    // Empty lines before a request line are skipped (a client may have ended its last body with one more line
    // end than it announced). False while a carriage return waits for what follows it.
    while (m_buffer.size() > 0) {
        auto const* bytes = static_cast<char const*>(m_buffer.data().data());
        if (bytes[0] == '\n') {
            m_buffer.consume(1);
        } else if (bytes[0] == '\r') {
            if (m_buffer.size() < 2)
                return false;
            if (bytes[1] != '\n')
                return true;
            m_buffer.consume(2);
        } else {
            return true;
        }
    }
    return true;
}

void HttpSession::note_head_bytes(char const* bytes, std::size_t count)
{
    // A line of the head that begins with white space continues the line before it (obsolete line folding).
    for (std::size_t index = 0; index < count; ++index) {
        char const c = bytes[index];
        if (m_head_line_start && (c == ' ' || c == '\t'))
            m_head_folded = true;
        m_head_line_start = c == '\n';
    }
}

void HttpSession::parse_head()
{
    // The parser takes the request line as soon as it is whole and the header lines once they all are; the
    // bytes it took are kept, so that the verbatim headers can be read from them as sent.
    while (!m_parser->is_header_done()) {
        if (!m_parser->got_some() && !skip_empty_lines())
            break;
        if (m_buffer.size() == 0)
            break;
        error_code error;
        auto const used = m_parser->put(m_buffer.data(), error);
        auto const* bytes = static_cast<char const*>(m_buffer.data().data());
        note_head_bytes(bytes, used);
        if (!m_core.options.verbatim_headers.empty())
            m_raw_head.append(bytes, used);
        m_buffer.consume(used);
        if (error == http::error::need_more)
            break;
        if (error)
            return on_head(error);
    }
    if (m_parser->is_header_done())
        return on_head({});
    if (!m_reading)
        read_some();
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
    // The body's file could not be written (a full disk): no fault of the client's.
    if (m_phase == Phase::Body && m_parser && m_parser->get().body().write_error)
        return refuse(500, "Internal Server Error");
    if (error == http::error::body_limit) {
        if (m_allowance.too_large)
            return refuse_with(std::move(*m_allowance.too_large));
        return refuse(413, "Payload Too Large");
    }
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
    if (message.target().size() > m_core.options.max_target_bytes)
        return refuse(414, "URI Too Long");
    // Readers differ on what a folded line means: one that joins it would read "key " and a folded blank line as
    // the key itself.
    if (m_head_folded)
        return refuse(400, "Bad Request");
    // One Host, and an HTTP/1.1 request always has it: otherwise the server cannot tell whom it is addressed to.
    auto const hosts = message.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && message.version() == 11))
        return refuse(400, "Bad Request");
    if (message.method() == http::verb::connect)
        return refuse(501, "Not Implemented");
    // A transfer coding other than chunked alone leaves the body's end unknown: whatever follows could be taken
    // for the next request.
    bool const transfer_coded = message.find(http::field::transfer_encoding) != message.end();
    if (transfer_coded && !is_chunked_alone(message.base()))
        return refuse(501, "Not Implemented");
    if (!build_request())
        return refuse(400, "Bad Request");
    // An HTTP/1.0 client that sends a transfer coding may frame the next message its own way: this one is
    // answered, and the connection closed.
    if (m_http10 && transfer_coded)
        m_keep_alive = false;
    decide();
}

bool HttpSession::build_request()
{
    auto const& message = m_parser->get();
    auto const target = parse_request_target(view(message.target()));
    if (!target)
        return false;

    m_http10 = message.version() == 10;
    m_keep_alive = m_parser->keep_alive();
    m_head_only = message.method() == http::verb::head;
    m_body_unread = m_parser->chunked() || m_parser->content_length().value_or(0) > 0;
    m_client_stop = std::stop_source();
    m_caller_stop = std::stop_source();
    // A client that ended its side before this request was handled has asked all it will, before any answer.
    if (m_input_ended)
        m_caller_stop.request_stop();

    HttpRequest request;
    request.method = std::string(view(message.method_string()));
    request.raw_path = std::string(target->path);
    request.path = percent_decode(request.raw_path);
    if (target->query)
        request.query = parse_query(*target->query);
    for (auto const& field : message)
        request.headers.emplace(std::string(view(field.name_string())), std::string(view(field.value())));
    // A target in absolute form names its host itself, which then counts instead of the Host header.
    if (target->authority) {
        request.headers.erase("Host");
        request.headers.emplace("Host", std::string(*target->authority));
    }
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
    request.caller_left = m_caller_stop.get_token();
    m_request = std::move(request);
    return true;
}

void HttpSession::decide()
{
    m_core.begin_request();
    m_counted = true;
    if (m_core.draining)
        m_close_after = true;

    // Everything that can refuse the request is decided here, on its head, before any byte of its body is
    // read: the guard (host, origin, key, the route's body limit), the route and its method, the length, the
    // memory for the body.
    m_allowance = BodyAllowance { .max_bytes = m_core.options.max_body_bytes };
    std::optional<HttpResponse> refusal;
    if (m_core.guard) {
        try {
            refusal = m_core.guard(m_request, m_allowance);
        } catch (...) {
            refusal = HttpResponse::text(500, "Internal Server Error");
        }
    }
    if (refusal)
        return answer(std::move(*refusal));
    auto const route = m_core.router.lookup(m_request);
    if (route.outcome == HttpRouter::Lookup::Outcome::OtherMethod)
        return answer(HttpResponse::text(405, "Method Not Allowed").with_header("Allow", route.allow));
    if (route.outcome == HttpRouter::Lookup::Outcome::NoPath) {
        if (!is_served_method(m_parser->get().method()))
            return answer(HttpResponse::text(501, "Not Implemented"));
        return answer(HttpResponse::text(404, "Not Found"));
    }
    // Once what waits for readers has reached its bound, no new work is taken on until readers have taken enough;
    // what is answered on the I/O thread costs nothing to wait (health).
    if (route.thread != HandlerThread::Io && m_core.backlog->full())
        return answer(HttpResponse::text(503, std::string(READERS_BACKLOG_FULL)).with_header("Retry-After", "1"));
    m_handler_thread = route.thread;
    auto const max_body = std::min(m_allowance.max_bytes, m_core.options.max_body_bytes);
    m_allowance.max_bytes = max_body;
    if (auto const announced = m_parser->content_length())
        m_body_length = *announced;
    if (m_body_length && *m_body_length > max_body)
        return on_read_failed(http::error::body_limit);
    if (!m_body_unread)
        return dispatch();
    // A body announced past the route's size for memory goes to its file from the first byte.
    if (m_allowance.spool && m_body_length && *m_body_length > m_allowance.spool->past_bytes && !spill())
        return;

    m_parser->body_limit(max_body);
    m_body_began = Clock::now();
    auto const expect = m_request.header("Expect");
    if (!m_http10 && expect && equals_ignoring_ascii_case(*expect, "100-continue")) {
        enter(Phase::Body);
        return send("HTTP/1.1 100 Continue\r\n\r\n", &HttpSession::read_body);
    }
    read_body();
}

bool HttpSession::make_room_for(std::size_t incoming)
{
    auto& body = m_parser->get().body();
    if (body.file)
        return true;
    // What the body may hold once these bytes are in: never more than an announced length or the route's limit
    // (the parser refuses a body past those before it takes a byte of it).
    std::size_t upper = body.memory.size() + incoming;
    if (m_body_length)
        upper = static_cast<std::size_t>(std::min<std::uint64_t>(upper, *m_body_length));
    upper = std::min(upper, m_allowance.max_bytes);
    if (m_allowance.spool && upper > m_allowance.spool->past_bytes)
        return spill();
    if (body.memory.capacity() >= upper)
        return true;
    // Memory grows by doubling, each step counted before it is taken. NOTE: asking std::string for less than
    // twice its capacity gets twice its capacity anyway.
    auto const wanted = std::max(upper, 2 * body.memory.capacity());
    auto const small_bytes = m_core.options.small_body_bytes;
    bool const small = m_body_length ? *m_body_length <= small_bytes : wanted <= small_bytes;
    if (!m_body_memory)
        m_body_memory = std::make_shared<BodyMemory>(m_core, this);
    if (!m_core.reserve_body(wanted - m_body_memory->bytes, small, shared_from_this()))
        return wait_for_memory();
    body.memory.reserve(wanted);
    m_body_memory->bytes = wanted;
    if (m_waiting_for_memory) {
        // The wait was the server's doing: the rate clock did not run meanwhile.
        m_waiting_for_memory = false;
        m_body_began += Clock::now() - m_memory_wait_began;
    }
    return true;
}

bool HttpSession::spill()
{
    auto& body = m_parser->get().body();
    auto file = SpoolFile::create(m_allowance.spool->folder);
    if (file && !body.memory.empty()) {
        if (auto written = (*file)->append(body.memory); !written)
            file = std::unexpected(written.error());
    }
    if (!file) {
        refuse(500, "Internal Server Error");
        return false;
    }
    std::string().swap(body.memory);
    body.file = std::move(*file);
    m_body_memory.reset();
    m_waiting_for_memory = false;
    return true;
}

bool HttpSession::wait_for_memory()
{
    // Nothing more is read until memory comes back (retry_body) or the wait ends (503); what the client sends
    // meanwhile waits in its socket.
    if (!m_waiting_for_memory) {
        m_waiting_for_memory = true;
        m_memory_wait_began = Clock::now();
    }
    arm_until(m_memory_wait_began + m_core.options.body_memory_wait);
    return false;
}

void HttpSession::retry_body()
{
    if (m_phase == Phase::Body && m_waiting_for_memory)
        read_body();
}

HttpSession::Clock::time_point HttpSession::body_deadline() const
{
    // After the grace, the body's bytes so far must amount to the least rate over the time since it began: the
    // moment they fall behind is the deadline, moved on by every byte that comes. A drip of a byte now and then
    // therefore holds no connection for long, however long the body it announces.
    auto const rate = std::max<std::uint64_t>(m_core.options.min_body_bytes_per_second, 1);
    auto const received = m_parser->get().body().received;
    auto const earned = std::chrono::milliseconds(received * 1000 / rate);
    return m_body_began + std::max<Clock::duration>(m_core.options.body_grace, earned);
}

void HttpSession::read_body()
{
    enter(Phase::Body);
    m_timed_out = false;
    while (m_buffer.size() > 0 && !m_parser->is_done()) {
        // The buffer holds at most the body's next bytes and their framing: room for all of it is made first.
        if (!make_room_for(m_buffer.size()))
            return;
        error_code error;
        auto const used = m_parser->put(m_buffer.data(), error);
        m_buffer.consume(used);
        if (error == http::error::need_more)
            break;
        if (error)
            return on_read_failed(error);
    }
    if (m_parser->is_done())
        return on_body({});
    arm_until(std::min(Clock::now() + BODY_IDLE_TIMEOUT, body_deadline()));
    if (!m_reading)
        read_some();
}

void HttpSession::on_body(error_code const& error)
{
    if (m_phase == Phase::Closed)
        return;
    disarm();
    if (error)
        return on_read_failed(error);
    m_body_unread = false;
    auto& body = m_parser->get().body();
    m_request.body = std::move(body.memory);
    m_request.body_file = std::move(body.file);
    dispatch();
}

}
