#pragma once

// What one request asks of the pages of the interface (an outside agent's request, a question a run puts to
// every page, an engine install) is answered once, by a page that holds it while it lives. Every page hears
// such a request; a page that means to answer it claims its key here first and acts only when the claim is
// granted, then settles it. The lease lasts as long as the page does: the page lives while one of its event
// streams is open, and a moment longer (its transport keeps it through a dropped connection); once it is gone,
// what it held is given back, for another open page to take, or, when none is left, is answered for it by
// whoever offered it.
//
// Only keys the application offered can be claimed, so that no page can block a request by claiming it ahead,
// and no flood of claims can push a live lease out: the live leases are bounded on their own, locks apart from
// the requests and questions, and of the finished ones, which are remembered so that a copy of a request is told
// from a new one, the oldest go first.
//
// This class decides and remembers; it sends nothing. Its callers tell the pages and the worker what changed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolta::platform {

enum class LeaseKind {
    // An outside agent's request: owed an outcome. When no page is left to carry it out it is unanswered, and a
    // later copy (the agent asking again) opens it anew.
    Request,
    // A question put to every page (a run's dialog): when nobody answers it, nothing is owed, and it stays open
    // for a page that still shows it until the next question of its kind replaces it.
    Question,
    // Something one page at a time may do (an install): taken by a claim without an offer, and free again once
    // settled or once its page goes.
    Lock,
};

enum class LeaseOffer {
    Opened,
    // A copy of a request that went unanswered: open again.
    Reopened,
    // A copy of a lease that a page holds, or that was settled: nothing to do.
    Copy,
    // A copy of a request that is open and that no page holds: it goes to the pages again, since they may have
    // missed it.
    Again,
    // No page is open to take it.
    NoPage,
    // Too many live leases, or too large an event to keep: it cannot be held now.
    Full,
};

enum class LeaseClaim {
    // The lease is the caller's from now on, or was already.
    Granted,
    // Another page holds it.
    Held,
    Settled,
    // Never offered, or forgotten.
    Unknown,
    // Asked by a page without an open event stream: it claims again once its stream is back.
    Away,
};

struct LeaseClaimAnswer {
    LeaseClaim state { LeaseClaim::Unknown };
    // Counts the times a request was opened: a question asked for one round is not the answer of the next.
    std::uint64_t round { 0 };
    // Granted by this claim, rather than held by the caller before.
    bool taken_now { false };
};

// A lease given back because its page went.
struct ReturnedLease {
    std::string key;
    LeaseKind kind { LeaseKind::Request };
    // What the offer carried, to send to the pages again (null for what carries nothing).
    nlohmann::ordered_json event;
};

struct PageGone {
    // Back to the open pages: each is told, and a request's event is sent again.
    std::vector<ReturnedLease> reopened;
    // No page is left: each request is owed its outcome now.
    std::vector<ReturnedLease> unanswered;
};

class PageLeases {
public:
    static constexpr std::size_t MAX_LIVE = 256;
    static constexpr std::size_t MAX_LIVE_LOCKS = 16;
    static constexpr std::size_t MAX_LIVE_EVENT_BYTES = 16 * 1024 * 1024;
    static constexpr std::size_t MAX_FINISHED = 4096;

    // From here on a page holds leases only while one of its event streams is open. Until then (the desktop's
    // window, whose one page lives as long as the application) every page counts as open.
    void track_pages();
    void page_opened(std::string const& page);
    PageGone page_closed(std::string const& page);
    bool page_open(std::string_view page) const;

    // Offers a key to the pages. `event` is kept while the lease lives, to be sent again when it comes back;
    // `slot` names a question that replaces the last open one of the same slot, as its dialog does on the page.
    LeaseOffer offer(std::string const& key, LeaseKind kind, nlohmann::ordered_json event = nullptr, std::string_view slot = {});

    LeaseClaimAnswer claim(std::string_view key, std::string_view page);
    // A lock is taken by its claim; `key` must be one of the few the caller knows for a lock.
    LeaseClaimAnswer claim_lock(std::string_view key, std::string_view page);
    // The lease is done. Accepted from its holder, and from any page while nobody holds it (a page whose stream
    // dropped for a moment and that carried it out all the same); refused when another page holds it.
    bool settle(std::string_view key, std::string_view page);

    // The events of the open requests that no other page holds, oldest first: for a page that lost events.
    std::vector<nlohmann::ordered_json> open_requests(std::string_view page) const;

    std::size_t live_count() const;
    std::size_t finished_count() const;

private:
    struct Live {
        LeaseKind kind { LeaseKind::Request };
        std::string slot;
        nlohmann::ordered_json event;
        std::size_t event_bytes { 0 };
        std::optional<std::string> holder;
        std::uint64_t round { 1 };
        // The order the leases were offered in.
        std::uint64_t sequence { 0 };
    };
    struct Finished {
        bool unanswered { false };
        std::uint64_t round { 1 };
        std::uint64_t sequence { 0 };
    };

    bool pages_open_locked() const;
    // Takes the key by value: the live entry it may come from goes first.
    void finish_locked(std::string key, bool unanswered);
    void forget_live_locked(std::map<std::string, Live, std::less<>>::iterator entry);

    mutable std::mutex m_mutex;
    bool m_tracking { false };
    std::unordered_map<std::string, std::size_t> m_pages;
    std::map<std::string, Live, std::less<>> m_live;
    // The live locks among them, which take no place of a request or a question.
    std::size_t m_live_locks { 0 };
    std::size_t m_live_event_bytes { 0 };
    // Finished leases by the digest of their key, so that a long key costs no more than a short one; the order
    // pairs each digest with the sequence it was finished under, so that an entry finished again is not let go
    // for its older place in the order.
    std::unordered_map<std::string, Finished> m_finished;
    std::deque<std::pair<std::string, std::uint64_t>> m_finished_order;
    std::uint64_t m_next_sequence { 1 };
};

}
