/*
 * Turns chunks cut at arbitrary places into whole events. feed finds the line ends and keeps an
 * unfinished line in m_line for the next chunk; take_line adds each whole line to m_event and
 * calls the handler at a blank one.
 */
#include "net/sse_reader.h"

#include "core/text.h"

namespace zolta {

ReadControl SseReader::feed(std::string_view chunk, EventHandler const& on_event)
{
    // Leaves m_after_cr set, so a CR and its LF still pair up across an empty chunk.
    if (chunk.empty())
        return ReadControl::Continue;
    std::size_t position = 0;
    if (m_after_cr && chunk.front() == '\n')
        position = 1;
    m_after_cr = false;

    while (position < chunk.size()) {
        std::size_t const line_end = chunk.find_first_of("\r\n", position);
        if (line_end == std::string_view::npos) {
            m_line.append(chunk.substr(position));
            return ReadControl::Continue;
        }
        std::string_view raw_line = chunk.substr(position, line_end - position);
        // Declared outside the branch because raw_line may point into it until take_line returns.
        std::string joined;
        if (!m_line.empty()) {
            joined = std::move(m_line);
            m_line.clear();
            joined.append(raw_line);
            raw_line = joined;
        }
        position = line_end + 1;
        if (chunk[line_end] == '\r') {
            if (position < chunk.size() && chunk[position] == '\n')
                ++position;
            else if (position == chunk.size())
                m_after_cr = true;
        }
        // The rest of the chunk is dropped when the handler stops the reading.
        if (auto const control = take_line(raw_line, on_event); control != ReadControl::Continue)
            return control;
    }
    return ReadControl::Continue;
}

ReadControl SseReader::take_line(std::string_view line_bytes, EventHandler const& on_event)
{
    if (line_bytes.empty()) {
        if (!m_has_data) {
            m_event = {};
            return ReadControl::Continue;
        }
        // The state is reset before the handler runs, so the reader is ready for the next event
        // whatever it answers.
        SseEvent event = std::move(m_event);
        m_event = {};
        m_has_data = false;
        return on_event(event);
    }
    if (line_bytes.front() == ':')
        return ReadControl::Continue;

    std::string const line = lossy_utf8(line_bytes);
    std::string_view name = line;
    std::string_view value;
    // A line without a colon is a field name with an empty value.
    if (auto const colon = name.find(':'); colon != std::string_view::npos) {
        value = name.substr(colon + 1);
        name = name.substr(0, colon);
        if (value.starts_with(' '))
            value.remove_prefix(1);
    }
    if (name == "data") {
        // The flag, not the text, tells whether a data line came: two empty ones give a single
        // line feed.
        if (m_has_data)
            m_event.data += '\n';
        m_event.data.append(value);
        m_has_data = true;
    } else if (name == "event") {
        m_event.event = std::string(value);
    }
    return ReadControl::Continue;
}

}
