#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/document_memory.h"
#include "net/read_control.h"

namespace zolta {

// Cuts a streamed reply of newline-delimited JSON into its lines as the chunks arrive.
//
// The bytes are split at line feeds before they are decoded, and each whole line is then decoded as UTF-8
// with invalid sequences replaced by U+FFFD. A line feed never occurs inside a multi-byte UTF-8 sequence,
// so a character whose bytes arrive in two chunks is decoded whole; decoding every chunk on its own would
// turn it into replacement characters.
//
// Each line is trimmed of Unicode white space at both ends (a carriage return before the line feed goes
// with it); empty lines are skipped. Parsing a line as JSON is the caller's business. Text left without a
// final line feed when the stream ends is never handed out.
//
// What a line takes is charged to the process's budget for documents from outside (core/document_memory.h): its
// bytes as they are kept, then its decoded text and what the handler makes of it (the values it parses), all to
// the reader's one account, which lets go of the line once it is handled. (One account, so that a line that went
// past the budget's limit while it came is never held up by itself when it is handled.)
class NdjsonLineReader {
public:
    using LineHandler = std::function<ReadControl(std::string_view line)>;

    // Why a line was never handed out.
    enum class Refusal {
        None,
        // Its bytes passed the reader's limit.
        TooLong,
        // No memory was free for it in time (NO_DOCUMENT_MEMORY), or the application began to stop.
        NoMemory,
    };

    NdjsonLineReader() = default;
    // A line whose bytes pass `max_line_bytes` (its line feed aside) is never handed out, nor kept whole: the
    // reader answers Done, and refusal() tells the caller why. A reader fed on an event loop never waits for
    // memory (RoomWait::Never).
    explicit NdjsonLineReader(std::size_t max_line_bytes, RoomWait wait = RoomWait::Briefly);

    NdjsonLineReader(NdjsonLineReader const&) = delete;
    NdjsonLineReader& operator=(NdjsonLineReader const&) = delete;

    // Appends a chunk and hands every line it completes to `on_line`, in order. Answers Stop or Done as soon as
    // the handler does (or a line is too long); the lines after it stay unread and the reader should not be fed
    // again.
    ReadControl feed(std::string_view chunk, LineHandler const& on_line);

    // True when bytes of an unfinished line are waiting for their line feed.
    bool has_partial_line() const { return !m_buffer.empty(); }

    // Why reading ended before a line was handed out, if it did.
    Refusal refusal() const { return m_refusal; }
    bool line_too_long() const { return m_refusal == Refusal::TooLong; }

private:
    // Whether `bytes` more of a line fit beside the bytes of it already kept (never more than the limit).
    bool fits_after_buffer(std::size_t bytes) const { return bytes <= m_max_line_bytes - m_buffer.size(); }
    // Keeps `bytes` of an unfinished line, its room charged first; false once the line is refused.
    bool keep(std::string_view bytes);
    // Lets go of all that the reader's account holds: the bytes kept, and what a line that was handled took.
    void release_kept();
    ReadControl refuse(Refusal refusal);

    std::size_t m_max_line_bytes { std::numeric_limits<std::size_t>::max() };
    RoomWait m_wait { RoomWait::Briefly };
    Refusal m_refusal { Refusal::None };
    std::string m_buffer;
    // The room of the unfinished line's bytes (m_kept_charge of it) and, while a line is handled, of what it takes.
    DocumentMemory m_kept_memory { document_budget(), m_wait };
    std::size_t m_kept_charge { 0 };
};

}
