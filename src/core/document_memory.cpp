#include "core/document_memory.h"

#include <algorithm>

#include "core/caller_stop.h"
#include "core/either_stop.h"
#include "core/exit_stop.h"
#include "core/freed_memory.h"

namespace zolta {

namespace {

thread_local DocumentMemory* t_document = nullptr;
thread_local RoomWait t_wait = RoomWait::AsLongAsTheCall;

using Clock = std::chrono::steady_clock;

// `now + wait`, or the end of time when that lies past it.
Clock::time_point after(Clock::time_point now, std::chrono::milliseconds wait)
{
    if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + wait;
}

}

std::string_view room_refusal(Room room)
{
    return room == Room::Stopping ? APPLICATION_STOPPING : NO_DOCUMENT_MEMORY;
}

DocumentBudget::DocumentBudget(Limits limits)
    : m_limits(limits)
{
}

bool DocumentBudget::small_locked(Claim const& claim) const
{
    return claim.holder->m_bytes <= SMALL_DOCUMENT_BYTES && claim.bytes <= SMALL_DOCUMENT_BYTES - claim.holder->m_bytes;
}

bool DocumentBudget::medium_locked(Claim const& claim) const
{
    auto const per_holder = m_limits.max_bytes / MEDIUM_DOCUMENT_PART;
    auto const share = m_limits.max_bytes / MEDIUM_SHARE_PART;
    // In a budget so small that a medium document is no more than a small one, there is no medium share.
    if (per_holder <= SMALL_DOCUMENT_BYTES)
        return false;
    return claim.holder->m_bytes <= per_holder && claim.bytes <= per_holder - claim.holder->m_bytes
        && m_medium_held <= share && claim.bytes <= share - m_medium_held;
}

void DocumentBudget::grant_medium_locked(Claim const& claim)
{
    m_held += claim.bytes;
    m_medium_held += claim.bytes;
    claim.holder->m_bytes += claim.bytes;
    claim.holder->m_medium += claim.bytes;
}

bool DocumentBudget::fits_locked(std::size_t bytes) const
{
    return m_held <= m_limits.max_bytes && bytes <= m_limits.max_bytes - m_held;
}

bool DocumentBudget::grantable_locked(Claim const& claim) const
{
    if (claim.wait == RoomWait::Counted || small_locked(claim) || claim.holder == m_past_limit)
        return true;
    if (fits_locked(claim.bytes))
        return true;
    // Callers that all wait for each other would never end: one of them may go past the limit.
    return m_past_limit == nullptr;
}

void DocumentBudget::grant_locked(Claim const& claim)
{
    // A counted charge that takes the budget past its limit makes its holder the one past it when nobody is: it
    // cannot wait, but those that can wait for it then, so that what is held stays within the limit and what one
    // holder took past it. (When another is past the limit already, the counted charge, bounded by its own cap,
    // is only counted.)
    if (!small_locked(claim) && !fits_locked(claim.bytes) && (claim.wait != RoomWait::Counted || m_past_limit == nullptr))
        m_past_limit = claim.holder;
    m_held += claim.bytes;
    claim.holder->m_bytes += claim.bytes;
}

bool DocumentBudget::admit_locked()
{
    bool admitted = false;
    // First come first served: nobody is let in ahead of the first in line.
    while (!m_waiters.empty() && grantable_locked(*m_waiters.front()->claim)) {
        auto* waiter = m_waiters.front();
        grant_locked(*waiter->claim);
        waiter->granted = true;
        m_waiters.erase(m_waiters.begin());
        admitted = true;
    }
    // Holders of medium documents that found the medium share full go beside the line again once it has room.
    std::erase_if(m_waiters, [&](Waiter* waiter) {
        if (!medium_locked(*waiter->claim))
            return false;
        grant_medium_locked(*waiter->claim);
        waiter->granted = true;
        admitted = true;
        return true;
    });
    return admitted;
}

void DocumentBudget::end_past_limit_locked()
{
    if (!m_past_limit)
        return;
    // What the holder took past the limit is held until it holds nothing more, by whichever of its accounts.
    if (m_held <= m_limits.max_bytes || m_past_limit->m_bytes == 0)
        m_past_limit = nullptr;
}

Room DocumentBudget::take(Claim const& claim)
{
    if (claim.bytes == 0)
        return Room::Granted;
    auto const exit = exit_stop();
    std::unique_lock lock(m_mutex);
    bool const grows = claim.holder->m_bytes > 0;
    // Those in line ahead of this caller: every waiter for one that holds nothing yet, the growing ones for one
    // that grows. What is beside the rule (a small share, a counted charge) and the holder past the limit never
    // wait in line.
    bool const ahead = std::ranges::any_of(m_waiters, [&](Waiter const* waiter) {
        return !grows || waiter->claim->holder->m_bytes > 0;
    });
    bool const beside_the_line = claim.wait == RoomWait::Counted || small_locked(claim) || claim.holder == m_past_limit;
    if (beside_the_line || (!ahead && grantable_locked(claim))) {
        grant_locked(claim);
        return Room::Granted;
    }
    if (medium_locked(claim)) {
        grant_medium_locked(claim);
        return Room::Granted;
    }
    if (claim.wait == RoomWait::Never)
        return Room::NotNow;
    // Why a wait that ended without room ended.
    auto const ended_by = [&] {
        if (exit.stop_requested())
            return Room::Stopping;
        if (claim.deadline.stop.stop_requested() || claim.also_stop.stop_requested())
            return Room::CallerGone;
        return Room::CallEnded;
    };
    auto const now = Clock::now();
    auto const until = std::min(claim.deadline.until, after(now, m_limits.wait));
    if (until <= now || exit.stop_requested() || claim.deadline.stop.stop_requested() || claim.also_stop.stop_requested())
        return ended_by();

    Waiter waiter { &claim };
    auto const place = grows ? std::ranges::find_if(m_waiters, [](Waiter const* other) { return other->claim->holder->m_bytes == 0; })
                             : m_waiters.end();
    m_waiters.insert(place, &waiter);
    // The caller's stop ends the wait at once, whichever of its two stops comes, and so does the exit.
    EitherStop caller(claim.deadline.stop, claim.also_stop);
    EitherStop ended(exit, caller.token());
    if (until == Clock::time_point::max())
        m_room.wait(lock, ended.token(), [&] { return waiter.granted; });
    else
        m_room.wait_until(lock, ended.token(), until, [&] { return waiter.granted; });
    if (waiter.granted)
        return Room::Granted;
    // The call ended before its turn came: it leaves the line at once, and those behind it may go now.
    std::erase(m_waiters, &waiter);
    if (admit_locked())
        m_room.notify_all();
    return ended_by();
}

void DocumentBudget::give_back(std::size_t bytes, Holder& holder)
{
    {
        std::lock_guard lock(m_mutex);
        bytes = std::min(bytes, holder.m_bytes);
        m_held -= std::min(bytes, m_held);
        holder.m_bytes -= bytes;
        // What the holder took in the medium share goes back to it first, so that the share serves the next ones
        // soonest.
        auto const medium = std::min(bytes, holder.m_medium);
        holder.m_medium -= medium;
        m_medium_held -= std::min(medium, m_medium_held);
        end_past_limit_locked();
        if (!admit_locked())
            return;
    }
    m_room.notify_all();
}

std::size_t DocumentBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

std::size_t DocumentBudget::max_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_limits.max_bytes;
}

std::size_t DocumentBudget::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

bool DocumentBudget::past_limit(Holder const& holder) const
{
    std::lock_guard lock(m_mutex);
    return m_past_limit == &holder;
}

void DocumentBudget::set_limits(Limits limits)
{
    {
        std::lock_guard lock(m_mutex);
        m_limits = limits;
        end_past_limit_locked();
        admit_locked();
    }
    // Also those whose wait is now shorter.
    m_room.notify_all();
}

DocumentBudget& document_budget()
{
    // Never destroyed: a thread may still give memory back while the process ends.
    static auto* budget = new DocumentBudget;
    return *budget;
}

DocumentMemory::DocumentMemory(DocumentBudget& budget, RoomDeadline deadline)
    : m_budget(budget)
    , m_holder(std::make_shared<DocumentBudget::Holder>())
    , m_deadline(std::move(deadline))
{
}

DocumentMemory::DocumentMemory(SameCaller, DocumentMemory const* other, DocumentBudget& budget)
    : m_budget(other ? other->m_budget : budget)
    , m_holder(other ? other->m_holder : std::make_shared<DocumentBudget::Holder>())
    , m_deadline(other ? other->m_deadline : RoomDeadline {})
{
}

DocumentMemory::~DocumentMemory()
{
    if (m_bytes > 0)
        m_budget.give_back(m_bytes, *m_holder);
    // What a large document left free once it went is handed back to the system soon after.
    if (m_bytes >= LARGE_RELEASE_BYTES)
        note_large_release();
}

Room DocumentMemory::take(std::size_t bytes, RoomWait wait, std::stop_token also_stop)
{
    return take_until(bytes, wait, m_deadline.until, std::move(also_stop));
}

Room DocumentMemory::take_until(std::size_t bytes, RoomWait wait, Clock::time_point until, std::stop_token also_stop)
{
    DocumentBudget::Claim const claim { .bytes = bytes,
        .holder = m_holder.get(),
        .wait = wait,
        .deadline = RoomDeadline { std::min(until, m_deadline.until), m_deadline.stop },
        .also_stop = std::move(also_stop) };
    auto const room = m_budget.take(claim);
    if (granted(room))
        m_bytes += bytes;
    return room;
}

bool DocumentMemory::take(std::size_t bytes, bool)
{
    return granted(take(bytes, t_document == this ? t_wait : RoomWait::AsLongAsTheCall));
}

void DocumentMemory::give_back(std::size_t bytes)
{
    bytes = std::min(bytes, m_bytes);
    if (bytes == 0)
        return;
    m_bytes -= bytes;
    m_budget.give_back(bytes, *m_holder);
}

void DocumentMemory::hand_over(std::size_t bytes, DocumentMemory& other)
{
    // Between accounts of one caller the budget holds as much as before, by the same holder, past the limit or
    // not; an account of another caller takes them as its own claim would.
    bytes = std::min(bytes, m_bytes);
    if (other.m_holder != m_holder) {
        (void)other.take(bytes, RoomWait::Counted);
        give_back(bytes);
        return;
    }
    m_bytes -= bytes;
    other.m_bytes += bytes;
}

DocumentMemory* current_document_memory()
{
    return t_document;
}

RoomWait current_room_wait()
{
    return t_wait;
}

DocumentMemoryScope::DocumentMemoryScope(RoomWait wait, RoomDeadline deadline, DocumentBudget& budget)
    : m_earlier_document(t_document)
    , m_earlier_wait(t_wait)
{
    if (t_document && &t_document->budget() == &budget) {
        m_memory = t_document;
    } else {
        // Its waits end at the latest when the caller of the call this thread serves goes.
        if (!deadline.stop.stop_possible())
            deadline.stop = caller_stop();
        m_own.emplace(budget, std::move(deadline));
        m_memory = &*m_own;
    }
    t_document = m_memory;
    t_wait = wait;
    m_request_scope.emplace(m_memory);
}

DocumentMemoryScope::DocumentMemoryScope(DocumentMemory& account, RoomWait wait)
    : m_memory(&account)
    , m_earlier_document(t_document)
    , m_earlier_wait(t_wait)
{
    t_document = m_memory;
    t_wait = wait;
    m_request_scope.emplace(m_memory);
}

DocumentMemoryScope::~DocumentMemoryScope()
{
    m_request_scope.reset();
    t_document = m_earlier_document;
    t_wait = m_earlier_wait;
}

Room charge_document_memory(std::size_t bytes)
{
    if (!t_document || bytes == 0)
        return Room::Granted;
    return t_document->take(bytes, t_wait);
}

std::shared_ptr<DocumentMemory> charge_kept_apart(std::size_t bytes, RoomWait wait, Room* refused)
{
    auto kept = t_document ? std::make_shared<DocumentMemory>(DocumentMemory::SameCaller {}, t_document)
                           : std::make_shared<DocumentMemory>(document_budget(), RoomDeadline { .stop = caller_stop() });
    auto const room = kept->take(bytes, wait);
    if (refused)
        *refused = room;
    return granted(room) ? kept : nullptr;
}

DocumentCharge::DocumentCharge(std::size_t bytes, RoomWait wait)
    : m_account(t_document)
    , m_bytes(bytes)
    , m_room(m_account && bytes > 0 ? m_account->take(bytes, wait) : Room::Granted)
{
}

DocumentCharge::~DocumentCharge()
{
    if (m_account && taken())
        m_account->give_back(m_bytes);
}

}
