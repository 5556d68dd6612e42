// One connection, its writing side: an answer's head and body, a stream as its producers write it, a file in
// pieces read on the pool, and what follows an answer (the next request, or lingering before the close).

#include <algorithm>
#include <exception>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/freed_memory.h"
#include "core/text.h"
#include "net/http_session.h"
#include "net/http_status.h"
#include "net/answer_spool.h"
#include "net/spool_file.h"

namespace zolta::net::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// An answer goes out in writes of at most this much.
constexpr std::size_t WRITE_SLICE_BYTES = 256 * 1024;
// A file (or another piece source) goes out in pieces of this size, each read on the handler pool.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// After a refusal given before the body was read, and after any answer that closes the connection, the server
// stops sending and reads on for this long (or this much), dropping what arrives, before it closes. Closing
// with unread bytes makes the kernel reset the connection, and a reset can destroy the answer before the
// client has read it.
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(3);
constexpr std::size_t LINGER_MAX_BYTES = 8 * 1024 * 1024;

constexpr std::string_view CHUNKED_END = "0\r\n\r\n";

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
    enter(Phase::Answering);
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
        hold_piece_texts();
        m_pieces_sent = 0;
        m_pieces_began = Clock::now();
        m_after_pieces = &HttpSession::after_answer;
        return send(std::move(head), &HttpSession::pieces_next);
    }
    head.append(response.body);
    send(std::move(head), &HttpSession::after_answer);
}

void HttpSession::hold_piece_texts()
{
    m_piece_texts.clear();
    if (!m_pieces->in_memory())
        return;
    for (auto const& unsent : m_pieces->unsent_texts())
        m_piece_texts.push_back(m_core.backlog->hold_text(unsent.text));
}

void HttpSession::send(std::string bytes, Step next)
{
    m_out = std::move(bytes);
    m_out_memory.set(m_out.size());
    m_out_offset = 0;
    m_out_began = Clock::now();
    m_after_write = next;
    write_slice();
}

namespace {

// The bytes written to `socket` that its peer has not acknowledged yet.
std::size_t unsent_bytes(tcp::socket& socket)
{
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

}

void HttpSession::write_slice()
{
    auto const count = std::min(WRITE_SLICE_BYTES, m_out.size() - m_out_offset);
    m_writing = true;
    // Each write takes what the socket has room for; the deadline counts from the last byte the client took.
    m_unsent_mark = unsent_bytes(m_socket);
    arm(m_core.options.write_idle_timeout);
    m_socket.async_write_some(asio::buffer(m_out.data() + m_out_offset, count),
        [self = shared_from_this()](error_code const& error, std::size_t written) { self->on_written(error, written); });
}

bool HttpSession::client_took_bytes()
{
    auto const unsent = unsent_bytes(m_socket);
    bool const took = unsent < m_unsent_mark;
    m_unsent_mark = unsent;
    return took;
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
    if (m_out_offset < m_out.size()) {
        // A piece of a source goes out as it is: the source spills on its own, before its next piece is read.
        if (!m_pieces && should_spill(m_out.size() - m_out_offset, m_out_began))
            return spill_out();
        return write_slice();
    }
    release_out();
    (this->*std::exchange(m_after_write, nullptr))();
}

void HttpSession::release_out()
{
    // What a large answer leaves free in the heaps is handed back to the system soon after, as a large request's
    // is.
    if (m_out.capacity() >= LARGE_RELEASE_BYTES)
        note_large_release();
    if (m_out.capacity() > KEPT_BUFFER_BYTES)
        std::string().swap(m_out);
    else
        m_out.clear();
    m_out_memory.set(0);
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
    enter(Phase::Streaming);
    auto& stream = m_stream->stream();
    // A client that ended its side before the stream began is gone already.
    if (m_input_ended && stream.options().ends_with_client_input)
        return client_left();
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
    if (m_phase == Phase::Streaming && between_writes())
        stream_step();
}

bool HttpSession::between_writes() const
{
    return !m_writing && !m_spilling && !m_pieces;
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
        m_piece_texts.clear();
        return (this->*std::exchange(m_after_pieces, nullptr))();
    }
    if (m_pieces->in_memory() && should_spill(m_pieces->length() - m_pieces_sent, m_pieces_began) && spill_pieces())
        return;
    auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_BYTES, m_pieces->length() - m_pieces_sent));
    bool const posted = to_pool([self = shared_from_this(), pieces = m_pieces, count] {
        std::string piece;
        bool const read = pieces->next(count, piece).has_value() && !piece.empty();
        asio::post(self->m_executor, [self, piece = std::move(piece), read]() mutable { self->on_piece(std::move(piece), read); });
    });
    // The head is out already: a body that cannot be read ends the connection, which the client sees as a
    // body shorter than announced.
    if (!posted)
        close();
}

bool HttpSession::to_pool(std::function<void()> work)
{
    try {
        return m_core.handlers.post([self = shared_from_this(), work = std::move(work)] {
            // No exception leaves a thread of the pool: work that fails, or cannot hand its outcome back, ends the
            // connection.
            try {
                work();
            } catch (std::exception const&) {
                try {
                    asio::post(self->m_executor, [self] { self->close(); });
                } catch (std::exception const&) {
                }
            }
        });
    } catch (std::exception const&) {
        return false;
    }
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

bool HttpSession::should_spill(std::uint64_t unsent, Clock::time_point began) const
{
    auto const& spool = m_core.options.slow_answer_spool;
    if (!spool || m_spilling || Clock::now() - began <= spool->after)
        return false;
    // Once the memory share of what waits for readers is taken, whatever a slow client keeps waiting goes to disk.
    return unsent > spool->past_bytes || (unsent >= SMALLEST_SPOOLED_TEXT && m_core.backlog->memory_share_taken());
}

void HttpSession::spill_out()
{
    // The text moves out of the session, which sends nothing meanwhile; it comes back if the spool cannot take it.
    auto text = std::make_shared<std::string>(std::move(m_out));
    auto const offset = m_out_offset;
    auto const back_in_memory = [this, text, offset] {
        m_spilling = false;
        m_out = std::move(*text);
        m_out_offset = offset;
        // Asked again once as long has passed again.
        m_out_began = Clock::now();
        write_slice();
    };
    auto spill = m_core.answer_spool->plan({ UnsentText { .text = text, .from = offset, .shared = false } });
    if (!spill)
        return back_in_memory();
    m_out.clear();
    m_spilling = true;
    bool const posted = to_pool([self = shared_from_this(), spill = std::make_shared<AnswerSpool::Spill>(std::move(*spill)),
                                    then = m_after_write, back_in_memory]() mutable {
        auto rest = self->m_core.answer_spool->write(std::move(*spill));
        spill.reset();
        asio::post(self->m_executor, [self, then, back_in_memory, rest = std::move(rest)]() mutable {
            // Sent from memory after all.
            if (!rest)
                return back_in_memory();
            self->on_spilled(std::move(rest), then);
        });
    });
    if (!posted)
        back_in_memory();
}

bool HttpSession::spill_pieces()
{
    auto spill = m_core.answer_spool->plan(m_pieces->unsent_texts());
    if (!spill) {
        // Asked again once as long has passed again.
        m_pieces_began = Clock::now();
        return false;
    }
    m_spilling = true;
    bool const posted = to_pool([self = shared_from_this(), spill = std::make_shared<AnswerSpool::Spill>(std::move(*spill)),
                                    then = m_after_pieces]() mutable {
        auto rest = self->m_core.answer_spool->write(std::move(*spill));
        spill.reset();
        asio::post(self->m_executor, [self, then, rest = std::move(rest)]() mutable {
            if (rest)
                return self->on_spilled(std::move(rest), then);
            // Sent from memory after all, and asked again once as long has passed again.
            self->m_spilling = false;
            if (self->m_phase == Phase::Closed)
                return;
            self->m_pieces_began = Clock::now();
            self->pieces_next();
        });
    });
    if (!posted)
        m_spilling = false;
    return posted;
}

void HttpSession::on_spilled(std::shared_ptr<PieceSource> rest, Step then)
{
    m_spilling = false;
    if (m_phase == Phase::Closed)
        return;
    // What the answer held in memory is handed back to the system soon after.
    note_large_release();
    m_out_memory.set(m_out.size());
    m_pieces = std::move(rest);
    m_piece_texts.clear();
    m_pieces_sent = 0;
    m_pieces_began = Clock::now();
    m_after_pieces = then;
    pieces_next();
}

void HttpSession::after_answer()
{
    finish_request();
    m_served = true;
    m_request = HttpRequest();
    if (m_close_after)
        return linger();
    if (m_buffer.capacity() > KEPT_BUFFER_BYTES && m_buffer.size() == 0)
        m_buffer.shrink_to_fit();
    await_request();
}

void HttpSession::linger()
{
    enter(Phase::Lingering);
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_lingered = m_buffer.size();
    m_buffer.consume(m_buffer.size());
    // Nothing more will come: the connection may close at once.
    if (m_input_ended)
        return close();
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
    read_some();
}

}
