#include "state/worker_start_watch.h"

namespace zolta {

void WorkerStartWatch::expect_first_start()
{
    std::lock_guard lock(m_mutex);
    m_first_start_expected = true;
}

void WorkerStartWatch::first_start_ended()
{
    {
        std::lock_guard lock(m_mutex);
        m_first_start_expected = false;
    }
    m_changed.notify_all();
}

void WorkerStartWatch::start_began()
{
    std::lock_guard lock(m_mutex);
    ++m_starts_under_way;
}

void WorkerStartWatch::start_ended()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_starts_under_way > 0)
            --m_starts_under_way;
    }
    m_changed.notify_all();
}

bool WorkerStartWatch::wait_until_settled(std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait(lock, stop, [this] { return settled_locked(); });
}

bool WorkerStartWatch::is_settled()
{
    std::lock_guard lock(m_mutex);
    return settled_locked();
}

bool WorkerStartWatch::settled_locked() const
{
    return !m_first_start_expected && m_starts_under_way == 0;
}

}
