/*
 * Turns events into the lines of a chunked HTTP reply, bending the output as the request's script
 * asks. One stream is built per reply inside the content provider and handed to the producer,
 * whose events pass the stop checks, then a shared line writer, then the sink. The flags for
 * ended, broken off and client gone are never cleared once set; finishing, which must come last,
 * reads the latter two to choose between a proper end and a dropped connection.
 */
#include "ndjson_stream.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "http_replies.h"

namespace standin {

namespace {

// How often a wait looks at the client's socket to notice that it went away.
constexpr std::chrono::milliseconds STREAM_CLIENT_CHECK_INTERVAL { 20 };

// The pieces a long line is written in: a line of tens of megabytes is never held whole, which would cost its
// size several times over on its way out.
constexpr std::size_t LONG_LINE_PIECE_BYTES = 1024 * 1024;

}

// Keeps references to the sink and the script, so both must outlive the stream; only the control
// is co-owned.
NdjsonStream::NdjsonStream(httplib::DataSink& sink, StreamScript const& script, std::shared_ptr<RunControl> control)
    : m_sink(sink)
    , m_script(script)
    , m_control(std::move(control))
{
}

bool NdjsonStream::write_bytes(std::string_view bytes)
{
    if (m_client_gone)
        return false;
    // Zero means no splitting. With 4, a 10-byte line goes out as writes of 4, 4 and 2 bytes;
    // empty input writes nothing and succeeds.
    std::size_t const piece = m_script.chunk_bytes == 0 ? bytes.size() : m_script.chunk_bytes;
    while (!bytes.empty()) {
        std::size_t const length = std::min(piece, bytes.size());
        if (!m_sink.write(bytes.data(), length)) {
            m_client_gone = true;
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

template<typename WaitOnce>
RunControl::WaitResult NdjsonStream::wait_watching_client(std::chrono::milliseconds duration, WaitOnce wait_once)
{
    auto const deadline = std::chrono::steady_clock::now() + duration;
    while (true) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return RunControl::WaitResult::Elapsed;
        auto const remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // A turn that elapses only sends the loop round again: 50 ms is waited as turns of about
        // 20, 20 and 10 ms. A zero duration returns above without waiting or looking at the
        // client.
        auto const result = wait_once(std::min(remaining, STREAM_CLIENT_CHECK_INTERVAL));
        if (result != RunControl::WaitResult::Elapsed)
            return result;
        if (!m_sink.is_writable()) {
            m_client_gone = true;
            return RunControl::WaitResult::Stopped;
        }
    }
}

RunControl::WaitResult NdjsonStream::wait(std::chrono::milliseconds duration, std::string_view awaited_signal)
{
    return wait_watching_client(duration, [&](std::chrono::milliseconds turn) { return m_control->wait(turn, awaited_signal); });
}

RunControl::WaitResult NdjsonStream::wait_for_prefix(std::chrono::milliseconds duration, std::string_view prefix, std::string& taken)
{
    return wait_watching_client(duration, [&](std::chrono::milliseconds turn) { return m_control->wait_for_prefix(turn, prefix, taken); });
}

void NdjsonStream::hang_until_stopped()
{
    while (wait(std::chrono::hours(1)) == RunControl::WaitResult::Elapsed) {
    }
}

bool NdjsonStream::emit(nlohmann::json const& event)
{
    if (m_ended || m_abort || stopped())
        return false;
    // The delay falls between events, so the first goes out at once; a stop during the delay drops
    // the event unwritten.
    if (m_events > 0 && m_script.event_delay.count() > 0) {
        if (wait(m_script.event_delay) != RunControl::WaitResult::Elapsed)
            return false;
    }
    return write_event(event);
}

bool NdjsonStream::emit_unconditionally(nlohmann::json const& event)
{
    if (m_ended || m_abort || m_client_gone)
        return false;
    // The script's delay is skipped here, since a wait cut short by the stop would lose the event.
    return write_event(event);
}

bool NdjsonStream::write_long_line(std::size_t bytes)
{
    std::string_view const head = R"({"type":"padding","text":")";
    std::string_view const tail = R"("})";
    // The frame takes 26 + 2 bytes, so 100 leaves 72 of filler, 28 gives an empty text, and 10
    // gives just ten x's.
    bool const padded = bytes >= head.size() + tail.size();
    std::size_t filler = padded ? bytes - head.size() - tail.size() : bytes;
    if (padded && !write_bytes(head))
        return false;
    std::string const block(std::min(filler, LONG_LINE_PIECE_BYTES), 'x');
    while (filler > 0) {
        std::size_t const piece = std::min(filler, block.size());
        if (!write_bytes(std::string_view(block).substr(0, piece)))
            return false;
        filler -= piece;
    }
    return !padded || write_bytes(tail);
}

bool NdjsonStream::write_event(nlohmann::json const& event)
{
    if (m_observer)
        m_observer(event);

    std::string const line_end = m_script.crlf ? "\r\n" : "\n";
    // A line end held back by the previous event goes first, keeping the two lines apart. The
    // clear is needed because a moved-from string has unspecified content.
    std::string bytes = std::move(m_pending_line_end);
    m_pending_line_end.clear();
    if (m_events > 0 && m_script.blank_lines)
        bytes += line_end + "   " + line_end;
    bytes += json_text(event);
    // A last line without its line feed needs the line end held back until the next event shows up.
    if (m_script.no_final_newline)
        m_pending_line_end = line_end;
    else
        bytes += line_end;
    // Counted before the limits are checked, so a limit of 1 acts right after the first event.
    ++m_events;
    if (m_events == 1 && m_script.bad_line)
        bytes += (m_script.no_final_newline ? line_end : std::string()) + *m_script.bad_line + line_end;
    if (m_events == 1 && m_script.long_line_bytes) {
        bytes += m_script.no_final_newline ? line_end : std::string();
        if (!write_bytes(bytes) || !write_long_line(*m_script.long_line_bytes))
            return false;
        // The long line went out without its line end, which is all that remains to write.
        bytes = line_end;
    }
    if (!write_bytes(bytes))
        return false;

    // At a limit the answer is false although the event has been written. When limits share a
    // count, ending wins over breaking off, and breaking off over hanging.
    if (m_script.end_after && m_events >= *m_script.end_after) {
        m_ended = true;
        return false;
    }
    if (m_script.abort_after && m_events >= *m_script.abort_after) {
        m_abort = true;
        return false;
    }
    if (m_script.hang_after && m_events >= *m_script.hang_after) {
        hang_until_stopped();
        return false;
    }
    return true;
}

bool NdjsonStream::finish()
{
    // A line end still held back is not written here, which is what leaves the last line without
    // its line feed.
    if (m_abort || m_client_gone)
        return false;
    m_sink.done();
    return true;
}

}

namespace standin {

void reply_ndjson(httplib::Response& response, StreamScript script, std::shared_ptr<RunControl> control,
    std::function<void(NdjsonStream&)> produce, std::function<void(NdjsonStream const*)> on_finished)
{
    // The provider produces the whole reply in its first call, on the server thread of this connection.
    auto stream_state = std::make_shared<std::unique_ptr<NdjsonStream>>();
    response.status = 200;
    response.set_chunked_content_provider(
        "application/x-ndjson",
        [script = std::move(script), control = std::move(control), produce = std::move(produce), stream_state](
            std::size_t, httplib::DataSink& sink) {
            *stream_state = std::make_unique<NdjsonStream>(sink, script, control);
            NdjsonStream& stream = **stream_state;
            try {
                if (script.hang)
                    stream.hang_until_stopped();
                else
                    produce(stream);
            } catch (std::exception const& error) {
                // The server cannot turn an exception here into a reply any more; break the stream off.
                std::fprintf(stderr, "[standin] stream producer failed: %s\n", error.what());
                // Lets whatever else shares this control see the run as stopped, since its
                // producer will not go on.
                control->request_stop();
                return false;
            }
            return stream.finish();
        },
        [on_finished = std::move(on_finished), stream_state](bool) {
            // The pointer is null if the provider never ran, because the stream is created only
            // there, where the sink is available.
            if (on_finished)
                on_finished(stream_state->get());
        });
}

}
