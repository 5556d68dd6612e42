#include "core/document_memory.h"

#include <algorithm>

#include "core/either_stop.h"
#include "core/exit_stop.h"
#include "core/freed_memory.h"

namespace zolta {

namespace {

thread_local DocumentMemory* t_document = nullptr;

using Clock = std::chrono::steady_clock;

// `now + wait`, or the end of time when that lies past it.
Clock::time_point after(Clock::time_point now, std::chrono::milliseconds wait)
{
    if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + wait;
}

}

DocumentBudget::DocumentBudget(Limits limits)
    : m_limits(limits)
{
}

bool DocumentBudget::grantable_locked(Claim const& claim) const
{
    auto const limit = m_limits.max_bytes;
    if (claim.small || claim.holder == m_past_limit)
        return true;
    if (m_held <= limit && claim.bytes <= limit - m_held)
        return true;
    // Callers that all wait for each other would never end: one of them may go past the limit.
    return m_past_limit == nullptr;
}

void DocumentBudget::grant_locked(Claim const& claim)
{
    auto const limit = m_limits.max_bytes;
    bool const fits = m_held <= limit && claim.bytes <= limit - m_held;
    if (!claim.small && !fits)
        m_past_limit = claim.holder;
    m_held += claim.bytes;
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
    return admitted;
}

void DocumentBudget::end_past_limit_locked()
{
    if (m_past_limit && m_held <= m_limits.max_bytes)
        m_past_limit = nullptr;
}

bool DocumentBudget::take(Claim const& claim)
{
    if (claim.bytes == 0)
        return true;
    auto const stop = exit_stop();
    std::unique_lock lock(m_mutex);
    bool const grows = claim.holder_bytes > 0;
    // Those in line ahead of this caller: every waiter for one that holds nothing yet, the growing ones for one
    // that grows. A small share and the holder past the limit never wait in line.
    bool const ahead = std::ranges::any_of(m_waiters, [&](Waiter const* waiter) {
        return !grows || waiter->claim->holder_bytes > 0;
    });
    if (claim.small || claim.holder == m_past_limit || (!ahead && grantable_locked(claim))) {
        grant_locked(claim);
        return true;
    }
    auto const now = Clock::now();
    auto const until = std::min(claim.deadline.until, after(now, m_limits.wait));
    if (until <= now || stop.stop_requested() || claim.deadline.stop.stop_requested())
        return false;

    Waiter waiter { &claim, m_next_turn++ };
    auto const place = grows ? std::ranges::find_if(m_waiters, [](Waiter const* other) { return other->claim->holder_bytes == 0; })
                             : m_waiters.end();
    m_waiters.insert(place, &waiter);
    EitherStop ended(stop, claim.deadline.stop);
    if (until == Clock::time_point::max())
        m_room.wait(lock, ended.token(), [&] { return waiter.granted; });
    else
        m_room.wait_until(lock, ended.token(), until, [&] { return waiter.granted; });
    if (waiter.granted)
        return true;
    // The call ended before its turn came: those behind it may go now.
    std::erase(m_waiters, &waiter);
    if (admit_locked())
        m_room.notify_all();
    return false;
}

void DocumentBudget::give_back(std::size_t bytes, void const* holder, bool all)
{
    {
        std::lock_guard lock(m_mutex);
        m_held -= std::min(bytes, m_held);
        if (all && m_past_limit == holder)
            m_past_limit = nullptr;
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

DocumentMemory::DocumentMemory(DocumentBudget& budget, RoomWait wait)
    : m_budget(budget)
    , m_wait(wait)
{
}

DocumentMemory::~DocumentMemory()
{
    if (m_bytes > 0)
        m_budget.give_back(m_bytes, this, true);
    // What a large document left free once it went is handed back to the system soon after.
    if (m_bytes >= LARGE_RELEASE_BYTES)
        note_large_release();
}

bool DocumentMemory::take_by(std::size_t bytes, bool small, RoomDeadline const& deadline)
{
    DocumentBudget::Claim const claim { .bytes = bytes, .small = small, .holder = this, .holder_bytes = m_bytes,
        .deadline = deadline };
    if (!m_budget.take(claim))
        return false;
    m_bytes += bytes;
    return true;
}

bool DocumentMemory::take(std::size_t bytes, bool small)
{
    if (m_wait == RoomWait::Never)
        return try_take(bytes, small);
    return take_by(bytes, small, m_deadline);
}

bool DocumentMemory::take_until(std::size_t bytes, bool small, Clock::time_point deadline)
{
    if (m_wait == RoomWait::Never)
        return try_take(bytes, small);
    return take_by(bytes, small, RoomDeadline { std::min(deadline, m_deadline.until), m_deadline.stop });
}

bool DocumentMemory::try_take(std::size_t bytes, bool small)
{
    return take_by(bytes, small, RoomDeadline { Clock::time_point::min(), {} });
}

void DocumentMemory::give_back(std::size_t bytes)
{
    bytes = std::min(bytes, m_bytes);
    if (bytes == 0)
        return;
    m_bytes -= bytes;
    m_budget.give_back(bytes, this, m_bytes == 0);
}

void DocumentMemory::hand_over(std::size_t bytes, DocumentMemory& other)
{
    bytes = std::min(bytes, m_bytes);
    m_bytes -= bytes;
    other.m_bytes += bytes;
    // The budget holds as much as before; only a holder past the limit that now holds nothing stops being so.
    if (m_bytes == 0)
        m_budget.give_back(0, this, true);
}

DocumentMemory* current_document_memory()
{
    return t_document;
}

DocumentMemoryScope::DocumentMemoryScope(Nesting nesting, RoomWait wait, DocumentBudget& budget)
    : m_earlier_document(t_document)
{
    if (nesting == Nesting::JoinOpen && t_document && &t_document->budget() == &budget) {
        m_memory = t_document;
    } else {
        m_own.emplace(budget, wait);
        m_memory = &*m_own;
    }
    t_document = m_memory;
    m_request_scope.emplace(m_memory);
}

DocumentMemoryScope::DocumentMemoryScope(RoomDeadline deadline, DocumentBudget& budget)
    : DocumentMemoryScope(Nesting::OwnAccount, RoomWait::AsLongAsTheCall, budget)
{
    m_own->set_deadline(std::move(deadline));
}

DocumentMemoryScope::DocumentMemoryScope(DocumentMemory& account)
    : m_memory(&account)
    , m_earlier_document(t_document)
{
    t_document = m_memory;
    m_request_scope.emplace(m_memory);
}

DocumentMemoryScope::~DocumentMemoryScope()
{
    m_request_scope.reset();
    t_document = m_earlier_document;
}

bool charge_document_memory(std::size_t bytes, bool small)
{
    if (!t_document || bytes == 0)
        return true;
    return t_document->take(bytes, small);
}

std::shared_ptr<DocumentMemory> charge_kept_apart(std::size_t bytes)
{
    auto kept = std::make_shared<DocumentMemory>();
    bool const small = bytes <= SMALL_DOCUMENT_BYTES;
    auto* account = t_document;
    if (!account)
        return kept->take(bytes, small) ? kept : nullptr;
    if (!account->take(bytes, small))
        return nullptr;
    account->hand_over(bytes, *kept);
    return kept;
}

DocumentCharge::DocumentCharge(std::size_t bytes)
    : m_account(t_document)
    , m_bytes(bytes)
    , m_taken(!m_account || m_account->take(bytes, bytes <= SMALL_DOCUMENT_BYTES))
{
}

DocumentCharge::~DocumentCharge()
{
    if (m_account && m_taken)
        m_account->give_back(m_bytes);
}

}
