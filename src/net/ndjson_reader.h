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
// What a line holds is charged once to the process's budget for documents from outside (core/document_memory.h):
// the room its bytes are kept in as they come (a line that is valid UTF-8, as nearly all are, is handed out from
// there, not copied), then what the handler makes of it (the values it parses), all to the reader's one account,
// which lets go of the line once it is handled. The account is one of its caller's (a run's, which keeps what the
// lines tell), so that a caller never waits for itself. A reader that finds no room waits for it as long as its
// account's deadline allows (set_room_deadline: a run's, as long as the run).
//
// A reader fed on an event loop (RoomWait::Never) never waits there, and never handles a line longer than
// LOOP_LINE_BYTES there either (parsing it would hold up the loop's other connections): when a line needs room the
// budget cannot give at once, or is that long, the reader stops before it, keeps the rest of the chunk (one piece
// of the reply at most) and is suspended(). Its caller then stops feeding it (pauses its call) and calls
// read_suspended() on a thread that may wait, which reads the rest as a waiting reader would, handing the lines to
// the handler there; after it, feeding goes on as before. What a short line's values take on the loop is bounded
// by its length, and only counted. A handler that needs room of its own for a line on the loop (what it keeps of
// it) asks for it without waiting, and when none is free at once, answers ReadControl::Later having changed nothing:
// the reader then stops before that line the same way, and hands it out again where it may wait.
class NdjsonLineReader {
public:
    using LineHandler = std::function<ReadControl(std::string_view line)>;

    // The longest line handled on an event loop: its values never take more than a small document's.
    static constexpr std::size_t LOOP_LINE_BYTES = 64 * 1024;

    // Why a line was never handed out.
    enum class Refusal {
        None,
        // Its bytes passed the reader's limit.
        TooLong,
        // Its reader's call ended before room came for it (NO_DOCUMENT_MEMORY).
        NoMemory,
        // The application began to stop while it waited for room (APPLICATION_STOPPING).
        Stopping,
    };

    NdjsonLineReader() = default;
    // A line whose bytes pass `max_line_bytes` (its line feed aside) is never handed out, nor kept whole: the
    // reader answers Done, and refusal() tells the caller why. `wait` says whether the reader may wait where it is
    // fed (RoomWait::Never on an event loop); its account is one of the caller that `same_caller` is an account of
    // (one of its own when null).
    explicit NdjsonLineReader(std::size_t max_line_bytes, RoomWait wait = RoomWait::AsLongAsTheCall,
        DocumentMemory const* same_caller = nullptr);

    NdjsonLineReader(NdjsonLineReader const&) = delete;
    NdjsonLineReader& operator=(NdjsonLineReader const&) = delete;

    // Appends a chunk and hands every line it completes to `on_line`, in order. Answers Stop or Done as soon as
    // the handler does (or a line is too long); the lines after it stay unread and the reader should not be fed
    // again. A reader on an event loop may answer Continue suspended instead (see above).
    ReadControl feed(std::string_view chunk, LineHandler const& on_line);

    // For a suspended reader, on a thread that may wait: reads what was kept, waiting for room as long as the
    // reader's deadline allows. Answers as feed() does; the reader is no longer suspended after it.
    ReadControl read_suspended(LineHandler const& on_line);
    bool suspended() const { return m_suspended; }

    // How long the reader's calls for room wait (a run's: until the run is stopped).
    void set_room_deadline(RoomDeadline deadline) { m_memory.set_deadline(std::move(deadline)); }

    // True when bytes of an unfinished line are waiting for their line feed.
    bool has_partial_line() const { return !m_buffer.empty() || (m_suspended && !m_rest.empty()); }

    // Why reading ended before a line was handed out, if it did.
    Refusal refusal() const { return m_refusal; }
    bool line_too_long() const { return m_refusal == Refusal::TooLong; }

    // What the reader holds of the budget now (the bytes of an unfinished line).
    std::size_t held_memory() const { return m_memory.held(); }

private:
    enum class Kept {
        Yes,
        Refused,
        // No room at once, on an event loop: the bytes are to be kept elsewhere.
        NotNow,
    };

    // How the reader's calls for room are answered where it reads now.
    RoomWait room_wait() const { return on_loop() ? RoomWait::Never : RoomWait::AsLongAsTheCall; }

    ReadControl read(std::string_view chunk, LineHandler const& on_line);
    // Whether `bytes` more of a line fit beside the bytes of it already kept (never more than the limit).
    bool fits_after_buffer(std::size_t bytes) const { return bytes <= m_max_line_bytes - m_buffer.size(); }
    // Keeps `bytes` of a line, its room charged first; `last` when they end it.
    Kept keep(std::string_view bytes, bool last = false);
    // Hands one whole line out, from its bytes, and lets go of them and of what handling it took (but of its bytes
    // when the handler answers Later).
    ReadControl hand_out(std::string_view raw_line, LineHandler const& on_line);
    // Stops reading on the loop before `rest`, which is kept for read_suspended().
    ReadControl suspend(std::string_view rest);
    // Lets go of all that the reader's account holds: the bytes kept, and what a line that was handled took.
    void release_kept();
    ReadControl refuse(Refusal refusal);
    // The refusal of a call for room that got none.
    ReadControl refuse(Room room) { return refuse(room == Room::Stopping ? Refusal::Stopping : Refusal::NoMemory); }
    bool on_loop() const { return m_wait == RoomWait::Never && !m_reading_suspended; }

    std::size_t m_max_line_bytes { std::numeric_limits<std::size_t>::max() };
    RoomWait m_wait { RoomWait::AsLongAsTheCall };
    Refusal m_refusal { Refusal::None };
    std::string m_buffer;
    // The room of the unfinished line's bytes (m_kept_charge of it) and, while a line is handled, of what it takes.
    // It waits only where the reader may (never on an event loop).
    DocumentMemory m_memory;
    std::size_t m_kept_charge { 0 };
    // The rest of a chunk that a suspended reader has not read yet.
    std::string m_rest;
    // A line whose handler answered Later, until it is kept with that rest.
    std::string m_again;
    bool m_suspended { false };
    bool m_reading_suspended { false };
};

}
