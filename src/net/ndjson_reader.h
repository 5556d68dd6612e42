#pragma once

#include <cstddef>
#include <functional>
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

    // Appends a chunk and hands every line it completes to `on_line`, in order. Answers Stop or Done as soon as
    // the handler does; the lines after it stay unread and the reader should not be fed again.
    ReadControl feed(std::string_view chunk, LineHandler const& on_line);

    // True when bytes of an unfinished line are waiting for their line feed.
    bool has_partial_line() const { return !m_buffer.empty(); }

private:
    std::string m_buffer;
};

}
