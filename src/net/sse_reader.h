#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "net/read_control.h"

namespace zolta {

// One server-sent event: its type (empty when the event named none) and its data lines joined by line feeds.
struct SseEvent {
    std::string event;
    std::string data;
};

// Cuts a streamed text/event-stream reply into its events as the chunks arrive, the way browsers read one:
// lines end with CRLF, LF or a lone CR; "field: value" lines fill the event (one space after the colon is
// dropped); lines that begin with ":" are comments; a blank line hands out the event when it holds data.
// Lines are split before they are decoded as UTF-8 (invalid sequences become U+FFFD), so a character split
// over two chunks is decoded whole. An event not closed by a blank line when the stream ends is never handed
// out. Only the "event" and "data" fields are kept.
class SseReader {
public:
    using EventHandler = std::function<ReadControl(SseEvent const& event)>;

    // Appends a chunk and hands every event it completes to `on_event`, in order. Answers Stop or Done as
    // soon as the handler does; the reader should not be fed again after that.
    ReadControl feed(std::string_view chunk, EventHandler const& on_event);

    // True when an event has begun (a field line or part of one arrived) but has not been closed yet.
    bool has_partial_event() const { return !m_line.empty() || m_has_data || !m_event.event.empty(); }

private:
    ReadControl take_line(std::string_view line_bytes, EventHandler const& on_event);

    std::string m_line;
    // A CR ended the last line; a LF at the start of the next chunk belongs to it.
    bool m_after_cr { false };
    bool m_has_data { false };
    SseEvent m_event;
};

}
