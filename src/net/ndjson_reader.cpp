#include "net/ndjson_reader.h"

#include <algorithm>

#include "core/text.h"

namespace zolta {

NdjsonLineReader::NdjsonLineReader(std::size_t max_line_bytes, RoomWait wait)
    : m_max_line_bytes(max_line_bytes)
    , m_wait(wait)
{
}

ReadControl NdjsonLineReader::refuse(Refusal refusal)
{
    m_refusal = refusal;
    // What was kept of it goes at once: the caller stops reading here.
    std::string().swap(m_buffer);
    release_kept();
    return ReadControl::Done;
}

bool NdjsonLineReader::keep(std::string_view bytes)
{
    if (!fits_after_buffer(bytes.size())) {
        refuse(Refusal::TooLong);
        return false;
    }
    auto const needed = m_buffer.size() + bytes.size();
    if (needed > m_buffer.capacity()) {
        auto const room = std::min(std::max(needed, 2 * m_buffer.capacity()), m_max_line_bytes);
        if (room > m_kept_charge) {
            if (!m_kept_memory.take(room - m_kept_charge, room <= SMALL_DOCUMENT_BYTES)) {
                refuse(Refusal::NoMemory);
                return false;
            }
            m_kept_charge = room;
        }
        m_buffer.reserve(room);
    }
    m_buffer.append(bytes);
    return true;
}

void NdjsonLineReader::release_kept()
{
    m_kept_memory.give_back(m_kept_memory.held());
    m_kept_charge = 0;
}

ReadControl NdjsonLineReader::feed(std::string_view chunk, LineHandler const& on_line)
{
    if (m_refusal != Refusal::None)
        return ReadControl::Done;
    // Only the new bytes can hold a line feed: what is buffered was searched when it arrived.
    std::size_t line_end = chunk.find('\n');
    if (line_end == std::string_view::npos)
        return keep(chunk) ? ReadControl::Continue : ReadControl::Done;

    std::size_t line_start = 0;
    while (line_end != std::string_view::npos) {
        std::string_view raw_line = chunk.substr(line_start, line_end - line_start);
        if (!fits_after_buffer(raw_line.size()))
            return refuse(Refusal::TooLong);
        // The line is handled on the reader's account: its bytes (already charged while they were kept), its
        // decoded text and what the handler makes of it, all let go together once it is handled.
        DocumentMemoryScope line_memory(m_kept_memory);
        struct LetGo {
            NdjsonLineReader& reader;
            ~LetGo() { reader.release_kept(); }
        } const let_go { *this };
        std::string line_bytes;
        if (!m_buffer.empty()) {
            line_bytes = std::move(m_buffer);
            m_buffer.clear();
            line_bytes.append(raw_line);
            raw_line = line_bytes;
        }
        line_start = line_end + 1;
        line_end = chunk.find('\n', line_start);

        if (!charge_document_memory(raw_line.size(), raw_line.size() <= SMALL_DOCUMENT_BYTES))
            return refuse(Refusal::NoMemory);
        std::string const decoded = lossy_utf8(raw_line);
        std::string().swap(line_bytes);
        std::string_view const line = trim(decoded);
        if (line.empty())
            continue;
        if (auto const control = on_line(line); control != ReadControl::Continue)
            return control;
    }
    return keep(chunk.substr(line_start)) ? ReadControl::Continue : ReadControl::Done;
}

}
