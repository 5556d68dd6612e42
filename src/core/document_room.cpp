/*
 * Bounds the bytes that documents hold at once by handing out rooms, move-only handles that count
 * against a door's budget. A request is sorted by size: small ones are counted and let in at once,
 * while medium and large ones each have a share and a line of their own, so neither kind waits for
 * the other. Bytes given back, a waiter that leaves and a changed budget all run the line's
 * admission again, which marks waiters under the mutex; the condition variable then wakes them to
 * read their mark.
 */
#include "core/document_room.h"

#include <algorithm>

#include "core/either_stop.h"
#include "core/exit_stop.h"
#include "core/freed_memory.h"

namespace zolta {

// The source is left with no door and no bytes, so the same bytes are not counted for two rooms.
DocumentRoom::DocumentRoom(DocumentRoom&& other) noexcept
    : m_door(std::exchange(other.m_door, nullptr))
    , m_size(other.m_size)
    , m_bytes(std::exchange(other.m_bytes, 0))
{
}

DocumentRoom& DocumentRoom::operator=(DocumentRoom&& other) noexcept
{
    if (this != &other) {
        release();
        m_door = std::exchange(other.m_door, nullptr);
        m_size = other.m_size;
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

DocumentRoom::~DocumentRoom()
{
    release();
}

// Only ever lowers the count; a larger value is ignored. The bytes go back to the share they were
// admitted in, even when what remains would now count as a smaller size.
void DocumentRoom::shrink_to(std::size_t bytes)
{
    if (!m_door || bytes >= m_bytes)
        return;
    auto const given = m_bytes - bytes;
    m_bytes = bytes;
    m_door->give_back(m_size, given);
    // What a large document left free once it went is handed back to the system soon after.
    if (given >= LARGE_RELEASE_BYTES)
        note_large_release();
}

DocumentDoor::DocumentDoor(std::size_t budget_bytes)
    : m_budget_bytes(budget_bytes)
{
}

// Takes the mutex itself to read the budget, so it must be called before the caller locks it.
DocumentDoor::Size DocumentDoor::size_of(std::size_t bytes) const
{
    if (bytes <= SMALL_ROOM_BYTES)
        return Size::Small;
    std::lock_guard lock(m_mutex);
    return bytes <= m_budget_bytes / MEDIUM_ROOM_PART ? Size::Medium : Size::Large;
}

std::size_t DocumentDoor::share_locked(Size size) const
{
    auto const medium = m_budget_bytes / MEDIUM_ROOMS_SHARE_PART;
    switch (size) {
    case Size::Small:
        return SIZE_MAX;
    case Size::Medium:
        return medium;
    case Size::Large:
        break;
    }
    return m_budget_bytes - medium;
}

// With a share of 100, a room of 150 enters when nothing is held. Held is then 150, and testing it
// against the share first keeps the unsigned subtraction from wrapping.
bool DocumentDoor::fits_locked(Size size, std::size_t bytes)
{
    auto const& held = line(size).held;
    auto const share = share_locked(size);
    // A room larger than its whole share takes it alone once it holds nothing.
    return held == 0 || (held <= share && bytes <= share - held);
}

void DocumentDoor::hold_locked(Size size, std::size_t bytes)
{
    line(size).held += bytes;
    m_peak = std::max(m_peak, m_lines[0].held + m_lines[1].held + m_lines[2].held);
}

bool DocumentDoor::admit_waiters_locked(Size size)
{
    bool admitted = false;
    auto& waiters = line(size).waiters;
    // First come, first served: nobody is let in ahead of the first in line.
    while (!waiters.empty() && fits_locked(size, waiters.front()->bytes)) {
        auto* waiter = waiters.front();
        waiters.pop_front();
        hold_locked(size, waiter->bytes);
        waiter->admitted = true;
        admitted = true;
    }
    return admitted;
}

Result<DocumentRoom> DocumentDoor::admit(std::size_t bytes, Caller const& caller)
{
    auto const exit = exit_stop();
    auto const size = size_of(bytes);
    auto const refusal = [&] {
        return fail(std::string(exit.stop_requested() ? APPLICATION_STOPPING : NO_ROOM_FOR_DOCUMENT));
    };
    if (exit.stop_requested() || caller.gone.stop_requested())
        return refusal();
    std::unique_lock lock(m_mutex);
    auto& waiting = line(size).waiters;
    if (size == Size::Small || (waiting.empty() && fits_locked(size, bytes))) {
        hold_locked(size, bytes);
        return DocumentRoom(*this, size, bytes);
    }
    // Tested only after the attempt above, so a caller whose deadline has passed still gets room
    // that is free at once.
    if (caller.until <= std::chrono::steady_clock::now())
        return refusal();

    // The line points at this stack object, so it must be out of the line before the function
    // returns: admission pops it, or the code after the wait erases it.
    Waiter waiter { bytes };
    auto const place = waiting.insert(waiting.end(), &waiter);
    // The caller's going ends the wait at once, and so does the exit.
    EitherStop ended(exit, caller.gone);
    if (caller.until == std::chrono::steady_clock::time_point::max())
        m_room.wait(lock, ended.token(), [&] { return waiter.admitted; });
    else
        m_room.wait_until(lock, ended.token(), caller.until, [&] { return waiter.admitted; });
    if (waiter.admitted && !exit.stop_requested())
        return DocumentRoom(*this, size, bytes);
    // It leaves the line at once (or gives back what it was let in with as the exit began), and those behind it may
    // go now.
    if (waiter.admitted)
        line(size).held -= bytes;
    else
        waiting.erase(place);
    // With 70 of 100 held, a first waiter for 40 blocks one for 10 behind it; once the first gives
    // up, the second fits.
    if (admit_waiters_locked(size))
        m_room.notify_all();
    return refusal();
}

// Never waits, and gives nothing while others are in line, even if the bytes would fit, since that
// would overtake them.
std::optional<DocumentRoom> DocumentDoor::admit_now(std::size_t bytes)
{
    auto const size = size_of(bytes);
    std::lock_guard lock(m_mutex);
    if (size != Size::Small && (!line(size).waiters.empty() || !fits_locked(size, bytes)))
        return std::nullopt;
    hold_locked(size, bytes);
    return DocumentRoom(*this, size, bytes);
}

void DocumentDoor::give_back(Size size, std::size_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        auto& held = line(size).held;
        held -= std::min(bytes, held);
        if (!admit_waiters_locked(size))
            return;
    }
    m_room.notify_all();
}

std::size_t DocumentDoor::budget_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_budget_bytes;
}

std::size_t DocumentDoor::held() const
{
    std::lock_guard lock(m_mutex);
    return m_lines[0].held + m_lines[1].held + m_lines[2].held;
}

// The next peak starts from what is held now, not from zero, as those bytes still count.
std::size_t DocumentDoor::take_peak()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_peak, m_lines[0].held + m_lines[1].held + m_lines[2].held);
}

std::size_t DocumentDoor::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_lines[1].waiters.size() + m_lines[2].waiters.size();
}

// Lowering the budget takes no room back: a share may stay overfull, admitting nobody until enough
// is returned.
void DocumentDoor::set_budget_bytes(std::size_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        m_budget_bytes = bytes;
        admit_waiters_locked(Size::Medium);
        admit_waiters_locked(Size::Large);
    }
    m_room.notify_all();
}

DocumentDoor& document_door()
{
    // Never destroyed: a thread may still give room back while the process ends.
    static auto* door = new DocumentDoor;
    return *door;
}

}
