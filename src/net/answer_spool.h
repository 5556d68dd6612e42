#pragma once

// The server's inside (not for use outside src/net): where the answers that clients read slowly wait
// (HttpServerOptions::SlowAnswerSpool). What waits there comes under the process's bound over what waits for readers
// (reader_backlog.h), so that slow readers never fill the disk the application's own files live on: the files take
// its disk share, and none is written that would leave its file system less free than its floor. A text that
// several answers share (a large document many clients read at once) is written once, and every answer that waits on
// it sends from that file.
//
// An answer that finds no room, or a text it needs still being written for another answer, stays in memory (as it
// would with no spool at all, where its client's write deadline still bounds how long it may take nothing) and
// asks again later.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "net/piece_source.h"
#include "net/reader_backlog.h"
#include "net/spool_file.h"

namespace zolta::net::detail {

// A text with less than this left to send stays in memory beside the files: a file for it would cost more than the
// memory it frees (the opening and the close of an envelope around a shared document, say).
inline constexpr std::uint64_t SMALLEST_SPOOLED_TEXT = 64 * 1024;

class AnswerSpool {
public:
    AnswerSpool(HttpServerOptions::SlowAnswerSpool options, std::shared_ptr<ReaderBacklog> backlog);

    AnswerSpool(AnswerSpool const&) = delete;
    AnswerSpool& operator=(AnswerSpool const&) = delete;

    // A spill planned on an event loop: the files it sends from that are there already, and the room it took for
    // those it writes. Dropped unwritten, it gives the room back.
    class Spill;

    // What spilling `texts` (what is left of an answer, in order) needs, decided at once without touching the disk;
    // nothing when it cannot spill now: the room is not there, a shared text is being written for another answer,
    // or nothing of it is large enough to be worth a file.
    std::optional<Spill> plan(std::vector<UnsentText> texts);

    // Writes the files `spill` needs (it may block: on the pool) and answers the rest of the answer, read from them
    // and from the texts too small for a file; nothing when the file system has not the free space it must keep or
    // a file could not be written, and then the texts stay where they were.
    std::shared_ptr<PieceSource> write(Spill spill);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class AnswerSpool::Spill {
public:
    Spill(Spill&&) noexcept;
    Spill& operator=(Spill&&) noexcept;
    ~Spill();

private:
    friend class AnswerSpool;

    enum class Write {
        // Sent from memory (a text too small for a file) or from a file there already.
        Nothing,
        // A shared text, written whole so that other answers can send from the file too.
        Whole,
        // A text of this answer alone: what is left of it.
        Rest,
    };
    struct Part {
        std::shared_ptr<std::string const> text;
        std::shared_ptr<SpoolFile const> file;
        std::uint64_t from { 0 };
        Write write { Write::Nothing };
    };

    Spill(std::shared_ptr<State> state, std::vector<Part> parts, std::uint64_t room);
    // Gives back the room not yet handed to written files, and lets go of the shared texts it was to write and of
    // the files it was to send from.
    void give_back();

    std::shared_ptr<State> m_state;
    std::vector<Part> m_parts;
    std::uint64_t m_room { 0 };
};

}
