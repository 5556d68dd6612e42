/*
 * Runs a watchdog thread that waits on a condition variable, and either returns once disarm() has
 * set the flag or ends the process at the deadline.
 */
#include "shell/exit_deadline.h"

#include <cstdio>
#include <cstdlib>

namespace zolta::shell {

ExitDeadline::ExitDeadline(std::function<void()> last_words, std::chrono::milliseconds deadline)
    : m_last_words(std::move(last_words))
    , m_deadline(deadline)
{
}

ExitDeadline::~ExitDeadline()
{
    disarm();
}

void ExitDeadline::arm()
{
    std::lock_guard lock(m_mutex);
    if (m_armed || m_disarmed)
        return;
    m_armed = true;
    m_thread = std::thread([this] {
        std::unique_lock lock(m_mutex);
        // The predicate ignores spurious wake-ups and also sees a disarm() that came before the
        // wait.
        if (m_changed.wait_for(lock, m_deadline, [this] { return m_disarmed; }))
            return;
        std::fprintf(stderr, "app exit: still not finished after %lld ms; ending the process now\n",
            static_cast<long long>(m_deadline.count()));
        std::fflush(stderr);
        if (m_last_words)
            m_last_words();
        // _Exit skips destructors and atexit handlers, so none of them can hold up the end.
        std::_Exit(0);
    });
}

void ExitDeadline::disarm()
{
    {
        std::lock_guard lock(m_mutex);
        m_disarmed = true;
        m_changed.notify_all();
    }
    // Joined outside the lock, because the waiting thread needs the mutex to wake.
    if (m_thread.joinable())
        m_thread.join();
}

}
