#pragma once

// Room for documents from outside the application: admission at the door.
//
// A document from outside (a flow or workflow file, a prompt list, a backup to restore, an extension's manifest, a
// long line of the worker's stream, the body of a run on its way to the worker, a reply of an outside server) may
// be as large as its reader's cap, and many may be read at once: twenty imports of the largest flow would hold
// gigabytes. So every operation that reads one takes its room once, at its door, before its work starts:
//
//     auto room = TRY(document_door().admit(document_room_for(size), caller));
//
// sized from what is known there (a file's size and what its values take, measured by reading it through without
// holding it; a Content-Length; an output's own cap). It holds the room until its work ends, when the room's
// destructor gives it back; the work reads within it and is not charged again (a parser is capped by what the room
// leaves for values, so the room is a bound, not an estimate). An operation that learns it needs less gives the
// rest back early (shrink_to); none ever grows its room.
//
// The rules, all of them in DocumentDoor:
// - Waiting happens at the door and only there, for as long as the operation's caller is there (Caller: its stop,
//   requested when a client resets or closes its connection before its answer, when a page goes, when a reading
//   shared by several callers has none left; its deadline; the application's exit). The caller is passed
//   explicitly; nothing is found in thread-locals. Nothing that runs on a lane or under a lock waits here: it is
//   admitted before it takes its place there.
// - Rooms come in three sizes, each with a share of the budget and a line of its own, so that no size waits for
//   another: small rooms (at most SMALL_ROOM_BYTES) pass at once, always, and are only counted; medium rooms (at
//   most a MEDIUM_ROOM_PART-th of the budget) share a MEDIUM_ROOMS_SHARE_PART-th of it; large rooms share the rest. In each
//   line the first come is the first served: a room is let in when nobody waits ahead of it in its line and its
//   share has room for it. A room larger than its whole share is let in when its share holds nothing, and takes it
//   alone (a document larger than the budget still reads, one at a time).
// - The application's own small traffic (the worker's status probe, replies of a fixed size) never comes here.
//
// The bound: what rooms hold at once is at most the medium share, plus the large share or the one room larger than
// it, plus SMALL_ROOM_BYTES for each operation in flight (each server's long requests and the runtime's threads
// bound those). With the default budget of 128 MiB: 32 MiB + max(96 MiB, the largest room) + the small rooms.
// What no room could hold is refused by the documents' own caps (a file's, a line's, what a document's values may
// take: json::VALUES_TOO_LARGE), never here.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/result.h"

namespace zolta {

// The refusal of an operation whose caller went, or whose deadline passed, before its room came (json's
// NO_MEMORY_FOR_DOCUMENT is the same text). The exit is told as core/exit_stop.h's APPLICATION_STOPPING.
inline constexpr std::string_view NO_ROOM_FOR_DOCUMENT = "no memory is free to read the document now; try again later";

inline constexpr std::size_t DOCUMENT_BUDGET_BYTES = 128 * 1024 * 1024;
inline constexpr std::size_t SMALL_ROOM_BYTES = 2 * 1024 * 1024;
// A medium room takes at most this part of the budget, and medium rooms together at most this other part.
inline constexpr std::size_t MEDIUM_ROOM_PART = 8;
inline constexpr std::size_t MEDIUM_ROOMS_SHARE_PART = 4;

// Who an operation works for, as the door it came in by tells it: nobody waits for its answer any more once `gone`
// is requested, and its call may last until `until`. The default caller never goes (the application's own work).
struct Caller {
    std::stop_token gone {};
    std::chrono::steady_clock::time_point until { std::chrono::steady_clock::time_point::max() };
};

class DocumentDoor;

// The room one operation took at the door. Given back when it goes (or earlier, in part, by shrink_to).
class DocumentRoom {
public:
    DocumentRoom() = default;
    DocumentRoom(DocumentRoom&& other) noexcept;
    DocumentRoom& operator=(DocumentRoom&& other) noexcept;
    DocumentRoom(DocumentRoom const&) = delete;
    DocumentRoom& operator=(DocumentRoom const&) = delete;
    ~DocumentRoom();

    std::size_t bytes() const { return m_bytes; }
    // Whether `bytes` fit in this room.
    bool holds(std::size_t bytes) const { return bytes <= m_bytes; }
    // Gives back all but `bytes` of the room, which the operation no longer needs; never more than it holds.
    void shrink_to(std::size_t bytes);
    // Gives back the whole room now.
    void release() { shrink_to(0); }

private:
    friend class DocumentDoor;
    enum class Size : std::uint8_t {
        Small,
        Medium,
        Large,
    };
    DocumentRoom(DocumentDoor& door, Size size, std::size_t bytes)
        : m_door(&door)
        , m_size(size)
        , m_bytes(bytes)
    {
    }

    DocumentDoor* m_door { nullptr };
    Size m_size { Size::Small };
    std::size_t m_bytes { 0 };
};

class DocumentDoor {
public:
    explicit DocumentDoor(std::size_t budget_bytes = DOCUMENT_BUDGET_BYTES);
    DocumentDoor(DocumentDoor const&) = delete;
    DocumentDoor& operator=(DocumentDoor const&) = delete;

    // `bytes` of room, let in by the rules above; waits in its line while `caller` is there. Refused with
    // APPLICATION_STOPPING once the exit begins, else with NO_ROOM_FOR_DOCUMENT when the caller went or its
    // deadline passed first.
    Result<DocumentRoom> admit(std::size_t bytes, Caller const& caller);
    // The same where nothing may wait (an event loop): the room when it is let in at once, else none.
    std::optional<DocumentRoom> admit_now(std::size_t bytes);

    std::size_t budget_bytes() const;
    // What rooms hold now, all sizes.
    std::size_t held() const;
    // The most they held at once since the door was made, or since the last call of this.
    std::size_t take_peak();
    // The operations waiting now.
    std::size_t waiting() const;

    // For tests: another budget. Rooms already let in keep their size.
    void set_budget_bytes(std::size_t bytes);

private:
    friend class DocumentRoom;
    using Size = DocumentRoom::Size;

    struct Waiter {
        std::size_t bytes;
        bool admitted { false };
    };

    struct Line {
        std::size_t held { 0 };
        std::list<Waiter*> waiters;
    };

    Size size_of(std::size_t bytes) const;
    std::size_t share_locked(Size size) const;
    Line& line(Size size) { return m_lines[static_cast<std::size_t>(size)]; }
    bool fits_locked(Size size, std::size_t bytes);
    void hold_locked(Size size, std::size_t bytes);
    // Lets in the waiters of `size`'s line that may go now, in their order; true when any was.
    bool admit_waiters_locked(Size size);
    void give_back(Size size, std::size_t bytes);

    mutable std::mutex m_mutex;
    std::condition_variable_any m_room;
    std::size_t m_budget_bytes;
    Line m_lines[3];
    std::size_t m_peak { 0 };
};

// The process's one door.
DocumentDoor& document_door();

}
