#pragma once

// The memory that documents from outside the application hold while they are read, parsed and used, whatever
// door they come in by: a file that a command or a route opens (a flow or a workflow to import, a prompt list, an
// extension's manifest, a flow file read for a listing or a run), a line of the worker's stream, a reply of an
// outside server, the body of a run on its way to the worker. Each is read within its own cap, but caps alone do
// not bound many readers at once: twenty imports of the largest flow would hold gigabytes. So what such a document
// takes is charged, as it is read and as its values are built, to one budget for the whole process. The budget
// bounds what is held, not the work: a caller that finds no room waits for it, in its turn, as long as its own
// call may last, and is refused only when that call ends meanwhile (its deadline, its stop, the exit):
// - a caller's first SMALL_DOCUMENT_BYTES of a document are always granted, only counted, so that small
//   documents are never held up by large ones;
// - beyond that a caller takes room while the budget has it and nobody waits ahead of it. Callers that find none
//   wait in line, first come first served, except that a holder that grows (it holds room already) is let in
//   ahead of those that hold nothing yet: finishing what has begun gives room back soonest;
// - when nobody holds room past the limit, the first in line may go past it (by what its document takes), so
//   that holders that wait for each other still end and a document larger than the whole budget still reads.
//   The limit is passed by one holder at a time; the next may pass it once the budget is back within its limit.
// What no amount of waiting could make fit is refused by the documents' own caps (a file's, a line's, the most
// a document's values may take: json::VALUES_TOO_LARGE), never by this budget.
// Request bodies stay on their servers' budgets; what a request handler reads from a file is charged here.
//
// A reader charges the account of the thread it runs on (current_document_memory), which a DocumentMemoryScope
// opens for as long as what it charges is held.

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
// No bound of the budget's own on how long a caller waits: its call's deadline and stop bound it.
inline constexpr std::chrono::milliseconds DOCUMENT_MEMORY_WAIT = std::chrono::milliseconds::max();

// Whether a caller that finds no room waits for it. A caller on an event loop, which serves many connections,
// never waits: it is refused at once, and hands what needs room to a thread that may wait (net/ndjson_reader.h).
enum class RoomWait {
    AsLongAsTheCall,
    // NOTE: The name earlier callers knew; it waits as long as the call, like AsLongAsTheCall.
    Briefly = AsLongAsTheCall,
    Never,
};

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

    // One call for room.
    struct Claim {
        std::size_t bytes { 0 };
        bool small { false };
        // Only compared, never followed.
        void const* holder { nullptr };
        // What the holder holds already: a holder that grows is let in ahead of those that hold nothing yet.
        std::size_t holder_bytes { 0 };
        RoomDeadline deadline {};
    };

    explicit DocumentBudget(Limits limits);
    DocumentBudget()
        : DocumentBudget(Limits {})
    {
    }

    DocumentBudget(DocumentBudget const&) = delete;
    DocumentBudget& operator=(DocumentBudget const&) = delete;

    // The claim's bytes for its holder, by the rule above: false when its deadline passed or its stop (or the
    // application's) came before room did; nothing is taken then.
    bool take(Claim const& claim);
    // `holder` lets go of `bytes` it held; `all` when it holds nothing more after.
    void give_back(std::size_t bytes, void const* holder, bool all);

    std::size_t held() const;
    std::size_t max_bytes() const;
    // The callers waiting for room now.
    std::size_t waiting() const;

    // For tests: changes the limits of the process's budget.
    void set_limits(Limits limits);

private:
    struct Waiter {
        Claim const* claim;
        std::uint64_t turn;
        bool granted { false };
    };

    bool grantable_locked(Claim const& claim) const;
    void grant_locked(Claim const& claim);
    // Lets in the waiters that may go now, in their order; true when any was.
    bool admit_locked();
    void end_past_limit_locked();

    mutable std::mutex m_mutex;
    std::condition_variable_any m_room;
    Limits m_limits;
    std::size_t m_held { 0 };
    // The one holder that may go past the limit, if any, until the budget is back within it.
    void const* m_past_limit { nullptr };
    // In the order they are let in: growing holders first, each kind first come first served.
    std::vector<Waiter*> m_waiters;
    std::uint64_t m_next_turn { 0 };
};

// The process's one budget.
DocumentBudget& document_budget();

// One caller's share of a budget: what it takes is given back when it goes. It is also the caller's account for
// the values of the documents it parses (json::parse_request_json charges current_request_memory()).
class DocumentMemory final : public RequestMemory {
public:
    explicit DocumentMemory(DocumentBudget& budget = document_budget(), RoomWait wait = RoomWait::AsLongAsTheCall);
    ~DocumentMemory() override;

    DocumentMemory(DocumentMemory const&) = delete;
    DocumentMemory& operator=(DocumentMemory const&) = delete;

    // Waits for room by the account's rule (RoomWait) until its deadline.
    bool take(std::size_t bytes, bool small) override;
    // The same, waiting until `deadline` at most.
    bool take_until(std::size_t bytes, bool small, std::chrono::steady_clock::time_point deadline);
    // Never waits: room that is free now, and not owed to a caller in line.
    bool try_take(std::size_t bytes, bool small);
    // Gives back what is no longer held, ahead of the end.
    void give_back(std::size_t bytes);
    // Moves `bytes` of what this account holds to `other`, of the same budget, which then gives them back.
    void hand_over(std::size_t bytes, DocumentMemory& other);

    // How long this account's calls for room wait: as long as the call that opened it may last.
    void set_deadline(RoomDeadline deadline) { m_deadline = std::move(deadline); }
    // Whether they wait at all (a reader that leaves an event loop for a thread that may wait).
    void set_wait(RoomWait wait) { m_wait = wait; }
    RoomDeadline const& deadline() const { return m_deadline; }

    std::size_t held() const { return m_bytes; }
    DocumentBudget& budget() const { return m_budget; }

private:
    bool take_by(std::size_t bytes, bool small, RoomDeadline const& deadline);

    DocumentBudget& m_budget;
    RoomWait m_wait;
    RoomDeadline m_deadline;
    std::size_t m_bytes { 0 };
};

// The document account of this thread, or null.
DocumentMemory* current_document_memory();

// An account for what is read on this thread while the scope lives, given back when it ends; it is also the
// thread's request account meanwhile, so that the documents parsed in it charge it. A scope opened inside another
// joins the account already open, so that one caller is one holder (a holder never waits for itself); a scope
// that opens an account of its own all the same (Nesting::OwnAccount) is for what is let go at its end whatever
// the caller holds.
class DocumentMemoryScope {
public:
    enum class Nesting {
        JoinOpen,
        OwnAccount,
    };

    explicit DocumentMemoryScope(Nesting nesting = Nesting::JoinOpen, RoomWait wait = RoomWait::AsLongAsTheCall,
        DocumentBudget& budget = document_budget());
    // An account of its own whose calls wait no longer than `deadline` (a command's time, a run's stop).
    explicit DocumentMemoryScope(RoomDeadline deadline, DocumentBudget& budget = document_budget());
    // The thread's account is `account` while the scope lives, which its owner keeps.
    explicit DocumentMemoryScope(DocumentMemory& account);
    ~DocumentMemoryScope();

    DocumentMemoryScope(DocumentMemoryScope const&) = delete;
    DocumentMemoryScope& operator=(DocumentMemoryScope const&) = delete;

    DocumentMemory& memory() { return *m_memory; }

private:
    std::optional<DocumentMemory> m_own;
    DocumentMemory* m_memory;
    DocumentMemory* m_earlier_document;
    std::optional<RequestMemoryScope> m_request_scope;
};

// Charges `bytes` more of a document being read to the thread's document account, if it has one; `small` when the
// reading has taken no more than SMALL_DOCUMENT_BYTES with them. False when no room came in time.
bool charge_document_memory(std::size_t bytes, bool small);

// `bytes` that the caller keeps after its scope ends (a run's body on its way to the worker), taken by the thread's
// document account (waiting as it waits) and handed to an account of their own, which gives them back when it
// goes. Nothing when no room came in time. Without an account open, the new account takes them itself.
std::shared_ptr<DocumentMemory> charge_kept_apart(std::size_t bytes);

// What a caller holds for a while beside its document (a text it sends or writes), charged to the thread's document
// account, if it has one, while this lives.
class DocumentCharge {
public:
    explicit DocumentCharge(std::size_t bytes);
    ~DocumentCharge();

    DocumentCharge(DocumentCharge const&) = delete;
    DocumentCharge& operator=(DocumentCharge const&) = delete;

    // False when no room came in time: nothing is held then.
    bool taken() const { return m_taken; }

private:
    DocumentMemory* m_account;
    std::size_t m_bytes;
    bool m_taken;
};

}
