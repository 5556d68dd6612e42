#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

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
class NdjsonLineReader {
public:
    using LineHandler = std::function<ReadControl(std::string_view line)>;

    NdjsonLineReader() = default;
    // A line whose bytes pass `max_line_bytes` (its line feed aside) is never handed out, nor kept whole: the
    // reader answers Done, and line_too_long() tells the caller why.
    explicit NdjsonLineReader(std::size_t max_line_bytes);

    // Appends a chunk and hands every line it completes to `on_line`, in order. Answers Stop or Done as soon as
    // the handler does (or a line is too long); the lines after it stay unread and the reader should not be fed
    // again.
    ReadControl feed(std::string_view chunk, LineHandler const& on_line);

    // True when bytes of an unfinished line are waiting for their line feed.
    bool has_partial_line() const { return !m_buffer.empty(); }

    // True once a line was longer than the reader takes.
    bool line_too_long() const { return m_line_too_long; }

private:
    // Whether `bytes` more of a line fit beside the bytes of it already kept (never more than the limit).
    bool fits_after_buffer(std::size_t bytes) const { return bytes <= m_max_line_bytes - m_buffer.size(); }
    ReadControl refuse_long_line();

    std::size_t m_max_line_bytes { std::numeric_limits<std::size_t>::max() };
    bool m_line_too_long { false };
    std::string m_buffer;
};

}
