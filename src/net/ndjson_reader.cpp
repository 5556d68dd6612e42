#include "net/ndjson_reader.h"

#include <algorithm>

#include "core/text.h"

namespace zolta {

NdjsonLineReader::NdjsonLineReader(std::size_t max_line_bytes, RoomWait wait, DocumentMemory const* same_caller)
    : m_max_line_bytes(max_line_bytes)
    , m_wait(wait)
    , m_memory(DocumentMemory::SameCaller {}, same_caller)
{
}

ReadControl NdjsonLineReader::refuse(Refusal refusal)
{
    m_refusal = refusal;
    // What was kept of it goes at once: the caller stops reading here.
    std::string().swap(m_buffer);
    std::string().swap(m_rest);
    m_suspended = false;
    release_kept();
    return ReadControl::Done;
}

NdjsonLineReader::Kept NdjsonLineReader::keep(std::string_view bytes, bool last)
{
    if (!fits_after_buffer(bytes.size())) {
        refuse(Refusal::TooLong);
        return Kept::Refused;
    }
    auto const needed = m_buffer.size() + bytes.size();
    if (needed > m_buffer.capacity()) {
        // A line that may grow on takes room for twice what it has; its last bytes take only theirs.
        auto const room = last ? needed : std::min(std::max(needed, 2 * m_buffer.capacity()), m_max_line_bytes);
        if (room > m_kept_charge) {
            auto const taken = m_memory.take(room - m_kept_charge, room_wait());
            if (taken == Room::NotNow)
                return Kept::NotNow;
            if (!granted(taken)) {
                refuse(taken);
                return Kept::Refused;
            }
            m_kept_charge = room;
        }
        m_buffer.reserve(room);
    }
    m_buffer.append(bytes);
    return Kept::Yes;
}

void NdjsonLineReader::release_kept()
{
    m_memory.give_back(m_memory.held());
    m_kept_charge = 0;
}

ReadControl NdjsonLineReader::suspend(std::string_view rest)
{
    m_rest.assign(rest);
    m_suspended = true;
    return ReadControl::Continue;
}

ReadControl NdjsonLineReader::hand_out(std::string_view raw_line, LineHandler const& on_line)
{
    // The line is handled on the reader's account: its bytes (charged while they were kept), what decoding them
    // takes when they are not valid UTF-8, and what the handler makes of it, all let go together once it is
    // handled. On an event loop what a short line makes is bounded by its length, and only counted there.
    DocumentMemoryScope line_memory(m_memory, on_loop() ? RoomWait::Counted : RoomWait::AsLongAsTheCall);
    struct LetGo {
        NdjsonLineReader& reader;
        ~LetGo()
        {
            std::string().swap(reader.m_buffer);
            reader.release_kept();
        }
    } const let_go { *this };

    std::string decoded;
    std::string_view text = raw_line;
    if (!is_valid_utf8(raw_line)) {
        decoded = lossy_utf8(raw_line);
        if (auto const room = charge_document_memory(decoded.capacity()); !granted(room))
            return refuse(room);
        // The bytes go once their decoded form is made.
        std::string().swap(m_buffer);
        m_memory.give_back(m_kept_charge);
        m_kept_charge = 0;
        text = decoded;
    }
    std::string_view const line = trim(text);
    if (line.empty())
        return ReadControl::Continue;
    auto const control = on_line(line);
    // Only a reader on an event loop is answered Later, by a handler that changed nothing; anywhere else the
    // handler may wait, and a line it will not take is one the reader cannot hand out.
    if (control == ReadControl::Later) {
        if (!on_loop())
            return refuse(Refusal::NoMemory);
        m_again = decoded.empty() ? std::string(raw_line) : std::move(decoded);
    }
    return control;
}

ReadControl NdjsonLineReader::read(std::string_view chunk, LineHandler const& on_line)
{
    std::size_t line_start = 0;
    while (true) {
        auto const line_end = chunk.find('\n', line_start);
        if (line_end == std::string_view::npos) {
            auto const rest = chunk.substr(line_start);
            switch (keep(rest)) {
            case Kept::Yes:
                return ReadControl::Continue;
            case Kept::Refused:
                return ReadControl::Done;
            case Kept::NotNow:
                return suspend(rest);
            }
        }
        auto const piece = chunk.substr(line_start, line_end - line_start);
        if (!fits_after_buffer(piece.size()))
            return refuse(Refusal::TooLong);
        if (on_loop() && m_buffer.size() + piece.size() > LOOP_LINE_BYTES)
            return suspend(chunk.substr(line_start));
        std::string_view raw_line = piece;
        if (!m_buffer.empty()) {
            // The line's last bytes join the rest of it in the room already charged (or charged now).
            switch (keep(piece, true)) {
            case Kept::Yes:
                break;
            case Kept::Refused:
                return ReadControl::Done;
            case Kept::NotNow:
                return suspend(chunk.substr(line_start));
            }
            raw_line = m_buffer;
        }
        auto const control = hand_out(raw_line, on_line);
        if (control == ReadControl::Later) {
            // The line goes where the reader may wait, whole, with the rest of the chunk after it.
            auto rest = std::exchange(m_again, {});
            rest += '\n';
            rest.append(chunk.substr(line_end + 1));
            return suspend(rest);
        }
        line_start = line_end + 1;
        if (control != ReadControl::Continue)
            return control;
    }
}

ReadControl NdjsonLineReader::feed(std::string_view chunk, LineHandler const& on_line)
{
    if (m_refusal != Refusal::None)
        return ReadControl::Done;
    if (m_suspended) {
        m_rest.append(chunk);
        return ReadControl::Continue;
    }
    return read(chunk, on_line);
}

ReadControl NdjsonLineReader::read_suspended(LineHandler const& on_line)
{
    if (!m_suspended)
        return m_refusal == Refusal::None ? ReadControl::Continue : ReadControl::Done;
    m_suspended = false;
    std::string const rest = std::exchange(m_rest, {});
    m_reading_suspended = true;
    auto const control = read(rest, on_line);
    m_reading_suspended = false;
    return control;
}

}
