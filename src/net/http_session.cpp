// One connection's life: waiting for a request, watching the client while it is answered, handing the request
// to its handler, the deadlines, giving the connection up, closing. A request is read in session_request.cpp
// and answered in session_answer.cpp.

#include "net/http_session.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

namespace zolta::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

HttpSession::HttpSession(ServerCore& core, tcp::socket socket)
    : m_core(core)
    , m_socket(std::move(socket))
    , m_executor(m_socket.get_executor())
    , m_loop(static_cast<asio::io_context&>(m_executor.context()).get_executor())
    , m_timer(m_executor)
    , m_buffer(core.options.max_head_bytes + READ_BYTES)
    , m_out_memory(core.backlog)
{
}

HttpSession::~HttpSession()
{
    if (m_stream)
        m_stream->stream().end();
    finish_request();
    if (!m_closed_noted)
        m_core.note_closed();
    m_core.remove(m_serial);
}

void HttpSession::start(std::uint64_t serial)
{
    m_serial = serial;
    asio::post(m_executor, [self = shared_from_this()] { self->await_request(); });
}

Sheddable HttpSession::sheddable_in(Phase phase) const
{
    switch (phase) {
    case Phase::Idle:
        return m_served ? Sheddable::Idle : Sheddable::Unstarted;
    case Phase::Head:
        return Sheddable::Unstarted;
    case Phase::Body:
        return Sheddable::Body;
    case Phase::Lingering:
        return Sheddable::Lingering;
    default:
        return Sheddable::No;
    }
}

void HttpSession::enter(Phase phase)
{
    m_phase = phase;
    auto const kind = sheddable_in(phase);
    // A session picked to be closed stays picked until its shed() has looked at it.
    auto current = m_sheddable.load(std::memory_order_relaxed);
    while (current != Sheddable::Picked && current != kind
        && !m_sheddable.compare_exchange_weak(current, kind, std::memory_order_relaxed)) {
    }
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
    if (m_phase == Phase::Streaming && between_writes())
        stream_step();
}

void HttpSession::abort()
{
    close();
}

void HttpSession::shed()
{
    m_core.unpick();
    auto const kind = sheddable_in(m_phase);
    if (m_phase != Phase::Closed && kind != Sheddable::No)
        return close();
    // Busy with a request since it was picked: it keeps its connection.
    m_sheddable.store(kind, std::memory_order_relaxed);
}

void HttpSession::end_now()
{
    if (m_stream)
        m_stream->stream().end();
    m_self.reset();
}

void HttpSession::arm(Clock::duration timeout)
{
    arm_until(Clock::now() + timeout);
}

void HttpSession::arm_until(Clock::time_point deadline)
{
    m_deadline = deadline;
    // The timer waits for the earliest deadline only; a later one is looked at when it fires. Most deadlines
    // are pushed back long before they pass, so a request costs no timer operation at all.
    if (!m_timer_waiting || m_deadline < m_timer_expiry)
        wait_for_deadline();
}

void HttpSession::disarm()
{
    m_deadline = Clock::time_point::max();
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
        if (self->m_phase == Phase::Closed || self->m_deadline == Clock::time_point::max())
            return;
        if (Clock::now() < self->m_deadline)
            return self->wait_for_deadline();
        self->disarm();
        self->on_deadline();
    });
}

void HttpSession::on_deadline()
{
    switch (m_phase) {
    case Phase::Body:
        // Waiting for memory is no reading: no read is pending to end.
        if (m_waiting_for_memory) {
            m_waiting_for_memory = false;
            return refuse(503, "Service Unavailable");
        }
        [[fallthrough]];
    case Phase::Head: {
        // The pending read ends with an abort, and its handler answers 408.
        m_timed_out = true;
        error_code ignored;
        m_socket.cancel(ignored);
        return;
    }
    case Phase::Answering:
    case Phase::Streaming:
        // An answer is given up only when the client has taken none of its bytes for the whole time, however
        // slowly it reads.
        if (m_writing) {
            if (client_took_bytes())
                return arm(m_core.options.write_idle_timeout);
            return close();
        }
        if (m_phase == Phase::Streaming && m_stream) {
            if (!between_writes())
                return;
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
    enter(Phase::Idle);
    if (m_buffer.size() > 0)
        return begin_head();
    // The client has said all it will.
    if (m_input_ended)
        return close();
    arm(m_served ? m_core.options.keep_alive : m_core.options.first_request_wait);
    // A read started while the last answer was written may be pending already; it leads here.
    if (!m_reading)
        read_some();
}

void HttpSession::read_some()
{
    // Every read lands in a small area of its own and is then appended to the buffer: a read that watches the
    // client may be pending while the buffer's head is parsed and consumed.
    if (!m_incoming)
        m_incoming = std::make_unique<char[]>(READ_BYTES);
    m_reading = true;
    m_socket.async_read_some(asio::buffer(m_incoming.get(), READ_BYTES),
        [self = shared_from_this()](error_code const& error, std::size_t count) { self->on_read(error, count); });
}

bool HttpSession::take_incoming(std::size_t count)
{
    if (count > m_buffer.max_size() - m_buffer.size())
        return false;
    auto space = m_buffer.prepare(count);
    std::memcpy(space.data(), m_incoming.get(), count);
    m_buffer.commit(count);
    return true;
}

void HttpSession::on_read(error_code const& error, std::size_t count)
{
    m_reading = false;
    if (m_phase == Phase::Lingering)
        return on_linger(error, count);
    if (m_phase == Phase::Closed)
        return;
    if (m_phase == Phase::Head || m_phase == Phase::Body) {
        // The deadline can pass while a read that succeeded waits for its turn, too late for the cancel to
        // reach it: the request has had its time all the same.
        if (m_timed_out)
            return on_read_failed(asio::error::operation_aborted);
        if (error == asio::error::eof) {
            // The client ended its side: before any byte of a request that is a plain goodbye, within one a cut.
            bool const cut = m_phase == Phase::Body || m_parser->got_some();
            return on_read_failed(cut ? http::error::partial_message : http::error::end_of_stream);
        }
        if (error)
            return on_read_failed(error);
        // More than a head's worth without an end of the head, or a chunk line that never ends.
        if (!take_incoming(count))
            return m_phase == Phase::Head ? refuse(431, "Request Header Fields Too Large") : refuse(400, "Bad Request");
        return m_phase == Phase::Head ? parse_head() : read_body();
    }
    if (error) {
        if (m_phase == Phase::Idle)
            return close();
        // While a request is handled or answered: the end of the client's input means that no request
        // follows, and the answer still goes out (a client may end its side once it has asked). A client has
        // left only when its connection fails.
        if (error == asio::error::eof) {
            m_input_ended = true;
            if (m_phase == Phase::Handling)
                m_caller_stop.request_stop();
            if (m_phase == Phase::Streaming && m_stream && m_stream->stream().options().ends_with_client_input)
                return client_left();
            return;
        }
        return client_left();
    }
    // Watching reads stop before the buffer can fill.
    (void)take_incoming(count);
    // While an answer is on its way the bytes wait: they are the client's next request.
    if (m_phase == Phase::Idle)
        return begin_head();
    watch_client();
}

void HttpSession::watch_client()
{
    // Bounded: past a head's worth of bytes waiting, the client is no longer read until its answer is out.
    if (!m_reading && !m_input_ended && m_buffer.size() <= m_core.options.max_head_bytes)
        read_some();
}

void HttpSession::dispatch()
{
    enter(Phase::Handling);
    m_parser.reset();
    auto const thread = m_handler_thread;
    if (thread == HandlerThread::Io) {
        auto response = handle(m_request);
        m_body_memory.reset();
        return answer(std::move(response));
    }
    // The answer is owed from here on, whatever the reads and timers do meanwhile.
    m_self = shared_from_this();
    // While the handler runs, reading tells at once when the client leaves (and takes its next request early).
    watch_client();
    HttpResponder responder(std::make_shared<HttpResponderState>(shared_from_this()));
    if (thread == HandlerThread::Async) {
        // An asynchronous handler keeps what it needs of the request on its own account, for as long as its
        // answer takes (a relayed stream, say): the server stops counting the body here.
        m_body_memory.reset();
        return run_async_handler(std::move(responder));
    }
    responder.reply_from_pool([self = shared_from_this(), request = std::move(m_request),
                                  memory = std::move(m_body_memory)]() mutable {
        HttpResponse response;
        {
            RequestMemoryScope account(memory.get());
            response = self->handle(request);
        }
        // The request goes before its answer does: a large body's memory and its file are given back by the time
        // the client reads the answer (a stream the handler returned may take long), and are counted free then.
        request = HttpRequest();
        memory.reset();
        return response;
    });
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

void HttpSession::refuse(int status, std::string_view text)
{
    refuse_with(HttpResponse::text(status, std::string(text)));
}

void HttpSession::refuse_with(HttpResponse response)
{
    // Whatever the client sent after this point is not read as a request.
    m_body_unread = true;
    m_close_after = true;
    answer(std::move(response));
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
    // A body refused while it was read goes now, not when the connection does.
    m_parser.reset();
    m_body_memory.reset();
    m_waiting_for_memory = false;
    m_body_length.reset();
    // NOTE: Every caller runs in a handler that holds the session, so this is never its last holder.
    m_self.reset();
}

void HttpSession::close()
{
    if (m_phase == Phase::Closed)
        return;
    enter(Phase::Closed);
    disarm();
    ++m_timer_generation;
    m_timer.cancel();
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    if (!m_closed_noted) {
        m_closed_noted = true;
        m_core.note_closed();
    }
    if (m_stream) {
        m_stream->stream().end();
        m_stream.reset();
    }
    m_pieces.reset();
    m_piece_texts.clear();
    if (!m_writing)
        release_out();
    finish_request();
    // Last: stop callbacks of a handler that still runs may take a while, and nothing here depends on them.
    m_client_stop.request_stop();
    m_caller_stop.request_stop();
}

}
