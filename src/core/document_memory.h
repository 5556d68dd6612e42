#pragma once

// The memory that documents from outside the application hold while they are read, parsed and used, whatever
// door they come in by: a file that a command or a route opens (a flow or a workflow to import, a prompt list, an
// extension's manifest, a flow file read for a listing or a run), a line of the worker's stream, a reply of an
// outside server. Each is read within its own cap, but caps alone do not bound many readers at once: twenty
// imports of the largest flow would hold gigabytes. So what such a document takes is charged, as it is read and
// as its values are built, to one budget for the whole process, by the rule that request bodies follow in their
// servers (net/http_server.h):
// - a caller's first SMALL_DOCUMENT_BYTES of a document are always granted, only counted, so that small
//   documents are never held up by large ones;
// - beyond that a caller takes room while the budget has it; when it has none, one caller at a time may go past
//   the limit (by what one document takes), so that callers that wait for each other still end and a document
//   larger than the whole budget still reads when it comes alone;
// - a caller that finds no room waits for it, DOCUMENT_MEMORY_WAIT at most, and is then refused with
//   NO_DOCUMENT_MEMORY ("... try again later");
// - once the application begins to stop (core/exit_stop.h), nobody waits any more.
// Request bodies stay on their servers' budgets; what a request handler reads from a file is charged here.
//
// A reader charges the account of the thread it runs on (current_document_memory), which a DocumentMemoryScope
// opens for as long as what it charges is held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/request_memory.h"

namespace zolta {

// The refusal of a caller that found no room in time (json::NO_MEMORY_FOR_DOCUMENT is the same text).
inline constexpr std::string_view NO_DOCUMENT_MEMORY = "no memory is free to read the document now; try again later";

inline constexpr std::size_t DOCUMENT_MEMORY_BYTES = 96 * 1024 * 1024;
inline constexpr std::size_t SMALL_DOCUMENT_BYTES = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds DOCUMENT_MEMORY_WAIT { std::chrono::seconds(10) };

// Whether a caller that finds no room waits for it. A caller on an event loop, which serves many connections,
// never waits: it is refused at once.
enum class RoomWait {
    Briefly,
    Never,
};

class DocumentBudget {
public:
    struct Limits {
        std::size_t max_bytes { DOCUMENT_MEMORY_BYTES };
        std::chrono::milliseconds wait { DOCUMENT_MEMORY_WAIT };
    };

    explicit DocumentBudget(Limits limits);
    DocumentBudget()
        : DocumentBudget(Limits {})
    {
    }

    DocumentBudget(DocumentBudget const&) = delete;
    DocumentBudget& operator=(DocumentBudget const&) = delete;

    // `bytes` more for `holder`, by the rule above: false when no room came in time, or the application stops
    // meanwhile; nothing is taken then.
    bool take(std::size_t bytes, bool small, void const* holder, RoomWait wait = RoomWait::Briefly);
    // The same, waiting until `deadline` at most (and never longer than the budget's own wait).
    bool take_until(std::size_t bytes, bool small, void const* holder, std::chrono::steady_clock::time_point deadline);
    // `holder` lets go of `bytes` it held; `all` when it holds nothing more after.
    void give_back(std::size_t bytes, void const* holder, bool all);

    std::size_t held() const;

    // For tests: changes the limits of the process's budget.
    void set_limits(Limits limits);

private:
    bool fits_locked(std::size_t bytes, bool small, void const* holder);

    mutable std::mutex m_mutex;
    std::condition_variable_any m_room;
    Limits m_limits;
    std::size_t m_held { 0 };
    // The one holder that may go past the limit, if any.
    void const* m_past_limit { nullptr };
};

// The process's one budget.
DocumentBudget& document_budget();

// One caller's share of a budget: what it takes is given back when it goes. It is also the caller's account for
// the values of the documents it parses (json::parse_request_json charges current_request_memory()).
class DocumentMemory final : public RequestMemory {
public:
    explicit DocumentMemory(DocumentBudget& budget = document_budget(), RoomWait wait = RoomWait::Briefly);
    ~DocumentMemory() override;

    DocumentMemory(DocumentMemory const&) = delete;
    DocumentMemory& operator=(DocumentMemory const&) = delete;

    bool take(std::size_t bytes, bool small) override;
    // The same, waiting until `deadline` at most.
    bool take_until(std::size_t bytes, bool small, std::chrono::steady_clock::time_point deadline);
    // Gives back what is no longer held, ahead of the end.
    void give_back(std::size_t bytes);

    std::size_t held() const { return m_bytes; }
    DocumentBudget& budget() const { return m_budget; }

private:
    DocumentBudget& m_budget;
    RoomWait m_wait;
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

    explicit DocumentMemoryScope(Nesting nesting = Nesting::JoinOpen, RoomWait wait = RoomWait::Briefly,
        DocumentBudget& budget = document_budget());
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

}
