#include "net/ndjson_reader.h"

#include "core/text.h"

namespace zolta {

NdjsonLineReader::NdjsonLineReader(std::size_t max_line_bytes)
    : m_max_line_bytes(max_line_bytes)
{
}

ReadControl NdjsonLineReader::refuse_long_line()
{
    m_line_too_long = true;
    // What was kept of it goes at once: the caller stops reading here.
    std::string().swap(m_buffer);
    return ReadControl::Done;
}

ReadControl NdjsonLineReader::feed(std::string_view chunk, LineHandler const& on_line)
{
    if (m_line_too_long)
        return ReadControl::Done;
    // Only the new bytes can hold a line feed: what is buffered was searched when it arrived.
    std::size_t line_end = chunk.find('\n');
    if (line_end == std::string_view::npos) {
        if (!fits_after_buffer(chunk.size()))
            return refuse_long_line();
        m_buffer.append(chunk);
        return ReadControl::Continue;
    }

    std::size_t line_start = 0;
    while (line_end != std::string_view::npos) {
        std::string line_bytes;
        std::string_view raw_line = chunk.substr(line_start, line_end - line_start);
        if (!fits_after_buffer(raw_line.size()))
            return refuse_long_line();
        if (!m_buffer.empty()) {
            line_bytes = std::move(m_buffer);
            m_buffer.clear();
            line_bytes.append(raw_line);
            raw_line = line_bytes;
        }
        line_start = line_end + 1;
        line_end = chunk.find('\n', line_start);

        std::string const decoded = lossy_utf8(raw_line);
        std::string_view const line = trim(decoded);
        if (line.empty())
            continue;
        if (auto const control = on_line(line); control != ReadControl::Continue)
            return control;
    }
    if (!fits_after_buffer(chunk.size() - line_start))
        return refuse_long_line();
    m_buffer.assign(chunk.substr(line_start));
    return ReadControl::Continue;
}

}
