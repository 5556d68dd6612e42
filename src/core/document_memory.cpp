#include "core/document_memory.h"

#include <algorithm>

#include "core/exit_stop.h"
#include "core/freed_memory.h"

namespace zolta {

namespace {

thread_local DocumentMemory* t_document = nullptr;

}

DocumentBudget::DocumentBudget(Limits limits)
    : m_limits(limits)
{
}

bool DocumentBudget::fits_locked(std::size_t bytes, bool small, void const* holder)
{
    auto const limit = m_limits.max_bytes;
    bool const fits = small || m_past_limit == holder || (m_held <= limit && bytes <= limit - m_held);
    if (!fits) {
        // Callers that all wait for each other would never end: one of them may go past the limit.
        if (m_past_limit)
            return false;
        m_past_limit = holder;
    }
    m_held += bytes;
    return true;
}

bool DocumentBudget::take(std::size_t bytes, bool small, void const* holder, RoomWait wait)
{
    auto const now = std::chrono::steady_clock::now();
    return take_until(bytes, small, holder, wait == RoomWait::Never ? now : std::chrono::steady_clock::time_point::max());
}

bool DocumentBudget::take_until(std::size_t bytes, bool small, void const* holder,
    std::chrono::steady_clock::time_point deadline)
{
    if (bytes == 0)
        return true;
    auto const stop = exit_stop();
    std::unique_lock lock(m_mutex);
    if (fits_locked(bytes, small, holder))
        return true;
    deadline = std::min(deadline, std::chrono::steady_clock::now() + m_limits.wait);
    // The wait ends at once when the application stops, and so does every later one.
    return m_room.wait_until(lock, stop, deadline, [&] { return fits_locked(bytes, small, holder); });
}

void DocumentBudget::give_back(std::size_t bytes, void const* holder, bool all)
{
    {
        std::lock_guard lock(m_mutex);
        m_held -= std::min(bytes, m_held);
        if (all && m_past_limit == holder)
            m_past_limit = nullptr;
    }
    m_room.notify_all();
}

std::size_t DocumentBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

void DocumentBudget::set_limits(Limits limits)
{
    {
        std::lock_guard lock(m_mutex);
        m_limits = limits;
    }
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

bool DocumentMemory::take(std::size_t bytes, bool small)
{
    if (!m_budget.take(bytes, small, this, m_wait))
        return false;
    m_bytes += bytes;
    return true;
}

bool DocumentMemory::take_until(std::size_t bytes, bool small, std::chrono::steady_clock::time_point deadline)
{
    if (!m_budget.take_until(bytes, small, this, m_wait == RoomWait::Never ? std::chrono::steady_clock::now() : deadline))
        return false;
    m_bytes += bytes;
    return true;
}

void DocumentMemory::give_back(std::size_t bytes)
{
    bytes = std::min(bytes, m_bytes);
    m_bytes -= bytes;
    m_budget.give_back(bytes, this, m_bytes == 0);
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

}
