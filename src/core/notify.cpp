/*
 * A generation counter releases whoever is already waiting, while one stored permit carries a
 * wake-up sent to nobody over to the next wait.
 */
#include "core/notify.h"

namespace zolta {

void Notify::notify()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        if (m_waiters == 0)
            m_permit = true;
    }
    m_condition.notify_all();
}

bool Notify::wait(std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    // A stored permit is taken even when a stop was already requested.
    if (m_permit) {
        m_permit = false;
        return true;
    }
    auto generation = m_generation;
    ++m_waiters;
    // Comparing with the generation at entry lets spurious wake-ups sleep on.
    bool woken = m_condition.wait(lock, stop, [&] { return m_generation != generation; });
    --m_waiters;
    return woken;
}

bool Notify::wait_for(std::chrono::milliseconds timeout, std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    if (m_permit) {
        m_permit = false;
        return true;
    }
    auto generation = m_generation;
    ++m_waiters;
    // The predicate decides at the deadline too, so a last-moment notify still counts.
    bool woken = m_condition.wait_for(lock, stop, timeout, [&] { return m_generation != generation; });
    --m_waiters;
    return woken;
}

}
