#pragma once

// The memory that documents from outside the application hold while they are read, parsed and used, whatever
// door they come in by: a file that a command or a route opens (a flow or a workflow to import, a prompt list, an
// extension's manifest, a flow file read for a listing or a run), a line of the worker's stream, a reply of an
// outside server, the body of a run on its way to the worker. Each is read within its own cap, but caps alone do
// not bound many readers at once: twenty imports of the largest flow would hold gigabytes. So what such a document
// takes is charged, as it is read and as its values are built, to one budget for the whole process. The budget
// bounds what is held, not the work.
//
// Its rule, all of it in DocumentBudget::take:
// - a caller is one holder, whichever of its accounts a charge goes to (the line it reads, the output it keeps,
//   the body it sends): the budget's line and its limit know callers, not accounts;
// - a holder's first SMALL_DOCUMENT_BYTES are always granted, only counted, so that small documents are never
//   held up by large ones;
// - beyond that a holder takes room while the budget has it and nobody waits ahead of it. Holders that find none
//   wait in line, first come first served, except that a holder that grows (it holds room already) is let in
//   ahead of those that hold nothing yet: finishing what has begun gives room back soonest;
// - a holder that holds at most a medium document (MEDIUM_DOCUMENT_PART of the limit) takes room beside the line
//   while what all such holders hold together stays within the budget's medium share (MEDIUM_SHARE_PART of it),
//   so that a small read is never held up behind large documents that wait or read; one that finds the share full
//   waits in line like the others. What is held then stays within the limit, the medium share and what the one
//   holder took past the limit (and the small shares);
// - when nobody holds room past the limit, the first in line may go past it (by what its document takes), so
//   that holders that wait for each other still end and a document larger than the whole budget still reads.
//   The limit is passed by one holder at a time: it stays the one past the limit until the budget is back within
//   the limit or it holds nothing more, whichever of its accounts holds what it took.
// What no amount of waiting could make fit is refused by the documents' own caps (a file's, a line's, the most
// a document's values may take: json::VALUES_TOO_LARGE), never by this budget.
//
// How a call for room is answered when none is free is stated where the call is made (RoomWait): it waits in line
// for as long as its call may last (its deadline, its caller's stop, the exit); or nothing may wait there (an event
// loop) and the work moves to a thread that may, as soon as no room is free at once; or nothing may wait there and
// the work cannot move (what is read under a lock other holders may need), and what it takes, which must be
// bounded, is granted at once and only counted. Nothing is held while waiting on something else than the budget
// that need not be: a holder's waits elsewhere (the worker's answer) hold up everyone behind it.
//
// Request bodies stay on their servers' budgets; what a request handler reads from a file is charged here.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/request_memory.h"

namespace zolta {

// The refusal of a caller whose call ended (its deadline, its stop) before room came (json::NO_MEMORY_FOR_DOCUMENT
// is the same text).
inline constexpr std::string_view NO_DOCUMENT_MEMORY = "no memory is free to read the document now; try again later";

inline constexpr std::size_t DOCUMENT_MEMORY_BYTES = 128 * 1024 * 1024;
inline constexpr std::size_t SMALL_DOCUMENT_BYTES = 2 * 1024 * 1024;
// A medium document takes at most this part of the budget's limit, and medium documents together beside the line
// at most this other part.
inline constexpr std::size_t MEDIUM_DOCUMENT_PART = 8;
inline constexpr std::size_t MEDIUM_SHARE_PART = 4;
// No bound of the budget's own on how long a caller waits: its call's deadline and stop bound it.
inline constexpr std::chrono::milliseconds DOCUMENT_MEMORY_WAIT = std::chrono::milliseconds::max();

// What a call for room does when none is free at once, as its call site states it.
enum class RoomWait {
    // It waits in line, as long as its call may last.
    AsLongAsTheCall,
    // Nothing may wait here (an event loop serves many connections): it is answered Room::NotNow, nothing taken,
    // and the caller moves the work to a thread that may wait.
    Never,
    // Nothing may wait here and the work cannot move (it runs under a lock that other holders may need), or the
    // memory is made already: granted at once, only counted. Only for what is bounded by its own cap. When it takes
    // the budget past its limit and nobody is past it, its holder becomes the one past it.
    Counted,
};

// What a call for room came to.
enum class Room {
    Granted,
    // No room at once, for a call that may not wait (RoomWait::Never).
    NotNow,
    // The call's deadline passed before room came.
    CallEnded,
    // The caller's stop came first: nobody waits for the answer any more.
    CallerGone,
    // The application began to stop.
    Stopping,
};

inline bool granted(Room room)
{
    return room == Room::Granted;
}

// The text of a refusal: APPLICATION_STOPPING once the application stops, else NO_DOCUMENT_MEMORY.
std::string_view room_refusal(Room room);

// How long one call for room may wait: until `until`, or until `stop` is requested, whichever comes first (and
// never once the application stops).
struct RoomDeadline {
    std::chrono::steady_clock::time_point until { std::chrono::steady_clock::time_point::max() };
    std::stop_token stop {};
};

class DocumentBudget {
public:
    struct Limits {
        std::size_t max_bytes { DOCUMENT_MEMORY_BYTES };
        // The longest any caller waits, whatever its own deadline (for tests).
        std::chrono::milliseconds wait { DOCUMENT_MEMORY_WAIT };
    };

    // What one caller holds, whichever of its accounts holds it. Its count changes only under the budget's lock.
    class Holder {
    public:
        Holder() = default;
        Holder(Holder const&) = delete;
        Holder& operator=(Holder const&) = delete;

    private:
        friend class DocumentBudget;
        std::size_t m_bytes { 0 };
        // What of it was taken in the medium share.
        std::size_t m_medium { 0 };
    };

    // One call for room.
    struct Claim {
        std::size_t bytes { 0 };
        Holder* holder { nullptr };
        RoomWait wait { RoomWait::AsLongAsTheCall };
        RoomDeadline deadline {};
        // A second stop of the call's, beside the deadline's (a transfer's own stop, say).
        std::stop_token also_stop {};
    };

    explicit DocumentBudget(Limits limits);
    DocumentBudget()
        : DocumentBudget(Limits {})
    {
    }

    DocumentBudget(DocumentBudget const&) = delete;
    DocumentBudget& operator=(DocumentBudget const&) = delete;

    // The claim's bytes for its holder, by the rule above. Nothing is taken unless it is granted.
    Room take(Claim const& claim);
    // `holder` lets go of `bytes` it held.
    void give_back(std::size_t bytes, Holder& holder);

    std::size_t held() const;
    std::size_t max_bytes() const;
    // The callers waiting for room now.
    std::size_t waiting() const;
    // Whether `holder` is the one past the limit now.
    bool past_limit(Holder const& holder) const;

    // For tests: changes the limits of the process's budget.
    void set_limits(Limits limits);

private:
    struct Waiter {
        Claim const* claim;
        bool granted { false };
    };

    bool small_locked(Claim const& claim) const;
    // Whether the claim may be granted in the medium share now.
    bool medium_locked(Claim const& claim) const;
    void grant_medium_locked(Claim const& claim);
    bool fits_locked(std::size_t bytes) const;
    // The rule of the limit, whoever asks: true when the claim may be granted now, its place in line aside.
    bool grantable_locked(Claim const& claim) const;
    void grant_locked(Claim const& claim);
    // Lets in the waiters that may go now, in their order; true when any was.
    bool admit_locked();
    void end_past_limit_locked();

    mutable std::mutex m_mutex;
    std::condition_variable_any m_room;
    Limits m_limits;
    std::size_t m_held { 0 };
    // What holders of medium documents hold in the medium share (a part of m_held).
    std::size_t m_medium_held { 0 };
    // The one holder that may go past the limit, if any, until the budget is back within it or the holder holds
    // nothing more.
    Holder const* m_past_limit { nullptr };
    // In the order they are let in: growing holders first, each kind first come first served.
    std::vector<Waiter*> m_waiters;
};

// The process's one budget.
DocumentBudget& document_budget();

// One account of a caller: what it takes is given back when it goes. It is also the caller's account for the
// values of the documents it parses while it is the thread's (json::parse_request_json charges
// current_request_memory()).
class DocumentMemory final : public RequestMemory {
public:
    // An account of a caller of its own, whose calls for room wait no longer than `deadline`.
    explicit DocumentMemory(DocumentBudget& budget = document_budget(), RoomDeadline deadline = {});
    struct SameCaller { };
    // Another account of the caller that `other` is an account of (its own caller when null): what both hold is
    // one holder's, so that one never waits for the other. Its calls wait no longer than `other`'s.
    DocumentMemory(SameCaller, DocumentMemory const* other, DocumentBudget& budget = document_budget());
    ~DocumentMemory() override;

    DocumentMemory(DocumentMemory const&) = delete;
    DocumentMemory& operator=(DocumentMemory const&) = delete;

    // `bytes` more, answered as `wait` says; waits no longer than the account's deadline (and `also_stop`).
    Room take(std::size_t bytes, RoomWait wait, std::stop_token also_stop = {});
    // The same, waiting until `until` at most.
    Room take_until(std::size_t bytes, RoomWait wait, std::chrono::steady_clock::time_point until,
        std::stop_token also_stop = {});
    // RequestMemory: as the thread's account, charged as the scope that opened it says (DocumentMemoryScope).
    // Whether the charge is small is the budget's to judge, by what the caller holds.
    bool take(std::size_t bytes, bool small) override;
    // Gives back what is no longer held, ahead of the end.
    void give_back(std::size_t bytes);
    // Moves `bytes` of what this account holds to `other`, an account of the same caller, which then gives them
    // back. The budget holds as much as before, by the same holder.
    void hand_over(std::size_t bytes, DocumentMemory& other);

    // How long this account's calls for room wait: as long as the call that opened it may last.
    void set_deadline(RoomDeadline deadline) { m_deadline = std::move(deadline); }
    RoomDeadline const& deadline() const { return m_deadline; }

    std::size_t held() const { return m_bytes; }
    DocumentBudget& budget() const { return m_budget; }
    // Whether its caller is the one past the budget's limit now.
    bool past_limit() const { return m_budget.past_limit(*m_holder); }

private:
    DocumentBudget& m_budget;
    std::shared_ptr<DocumentBudget::Holder> m_holder;
    RoomDeadline m_deadline;
    std::size_t m_bytes { 0 };
};

// The document account of this thread, or null; and how charges made through it are answered.
DocumentMemory* current_document_memory();
RoomWait current_room_wait();

// An account for what is read on this thread while the scope lives, given back when it ends, and how the charges
// made through it are answered (`wait`, as the code that opens the scope states it); it is also the thread's
// request account meanwhile, so that the documents parsed in it charge it. A scope opened inside another joins
// the account already open, so that one caller is one holder (a holder never waits for itself), and answers its
// charges as it says itself.
class DocumentMemoryScope {
public:
    // An account whose calls wait no longer than `deadline` (a command's time, a run's stop), and never once the
    // caller of the call this thread serves has gone (core/caller_stop.h) when the deadline has no stop of its own.
    explicit DocumentMemoryScope(RoomWait wait = RoomWait::AsLongAsTheCall, RoomDeadline deadline = {},
        DocumentBudget& budget = document_budget());
    // The thread's account is `account` while the scope lives, which its owner keeps.
    DocumentMemoryScope(DocumentMemory& account, RoomWait wait);
    ~DocumentMemoryScope();

    DocumentMemoryScope(DocumentMemoryScope const&) = delete;
    DocumentMemoryScope& operator=(DocumentMemoryScope const&) = delete;

    DocumentMemory& memory() { return *m_memory; }

private:
    std::optional<DocumentMemory> m_own;
    DocumentMemory* m_memory;
    DocumentMemory* m_earlier_document;
    RoomWait m_earlier_wait;
    std::optional<RequestMemoryScope> m_request_scope;
};

// Charges `bytes` more of a document being read to the thread's document account, if it has one, as its scope
// says. Granted without an account.
Room charge_document_memory(std::size_t bytes);

// `bytes` that the caller keeps after its scope ends (a run's body on its way to the worker), taken as `wait` says by
// an account of their own of the same caller as the thread's account (of a caller of its own without one), which
// gives them back when it goes. Null, with why in `refused`, when none came.
std::shared_ptr<DocumentMemory> charge_kept_apart(std::size_t bytes, RoomWait wait, Room* refused = nullptr);

// What a caller holds for a while beside its document (a text it sends or writes), charged to the thread's document
// account, if it has one, as `wait` says, while this lives. Memory that is taken already is only counted
// (RoomWait::Counted): no wait would give it back, and a caller that waits holding memory nobody counts holds more
// than the budget says.
class DocumentCharge {
public:
    DocumentCharge(std::size_t bytes, RoomWait wait);
    ~DocumentCharge();

    DocumentCharge(DocumentCharge const&) = delete;
    DocumentCharge& operator=(DocumentCharge const&) = delete;

    // Room::Granted, or why nothing is held.
    Room room() const { return m_room; }
    bool taken() const { return granted(m_room); }

private:
    DocumentMemory* m_account;
    std::size_t m_bytes;
    Room m_room;
};

}
