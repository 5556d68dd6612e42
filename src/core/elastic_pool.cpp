#include "core/elastic_pool.h"

#include <algorithm>
#include <system_error>

namespace zolta {

ElasticPool::ElasticPool(Options options)
    : m_options { .max_threads = std::max<std::size_t>(1, options.max_threads),
        .min_threads = std::min(options.min_threads, std::max<std::size_t>(1, options.max_threads)),
        .idle_timeout = options.idle_timeout }
{
}

ElasticPool::~ElasticPool()
{
    shutdown(Pending::Run);
}

bool ElasticPool::post(std::function<void()> task)
{
    Threads ended;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        ended.splice(ended.end(), m_ended);
        m_tasks.push_back(std::move(task));
        // Every queued task needs a thread of its own: a woken idle thread, else a new one while allowed.
        if (m_tasks.size() > m_idle && m_running.size() < m_options.max_threads) {
            try {
                start_thread();
            } catch (...) {
                // No thread at all to run it: the task is not kept, so the caller may run it itself.
                m_tasks.pop_back();
                throw;
            }
        } else
            m_wake.notify_one();
    }
    join_all(ended);
    return true;
}

void ElasticPool::start_thread()
{
    // The thread looks at its own entry only under the lock, which the caller holds until it is filled in.
    auto self = m_running.emplace(m_running.end());
    try {
        *self = std::thread([this, self] { work(self); });
    } catch (std::system_error const&) {
        m_running.erase(self);
        // The task waits for a thread that exists; with none at all it could never run.
        if (m_running.empty())
            throw;
    }
}

void ElasticPool::work(Threads::iterator self)
{
    std::unique_lock lock(m_mutex);
    while (true) {
        if (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            // The task's captures go before the lock is taken again: their destructors may post.
            task = nullptr;
            lock.lock();
            continue;
        }
        if (m_stopping)
            return;
        ++m_idle;
        bool const woken = m_wake.wait_for(lock, m_options.idle_timeout, [&] { return !m_tasks.empty() || m_stopping; });
        --m_idle;
        if (!woken && m_running.size() > m_options.min_threads) {
            // Handed to the next caller to join; this thread touches nothing of the pool after the lock goes.
            m_ended.splice(m_ended.end(), m_running, self);
            return;
        }
    }
}

void ElasticPool::shutdown(Pending pending)
{
    Threads threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_running.empty() && m_ended.empty())
            return;
        m_stopping = true;
        if (pending == Pending::Drop)
            dropped.swap(m_tasks);
        threads.splice(threads.end(), m_running);
        threads.splice(threads.end(), m_ended);
        m_wake.notify_all();
    }
    dropped.clear();
    join_all(threads);
}

std::size_t ElasticPool::thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_running.size();
}

std::size_t ElasticPool::idle_thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_idle;
}

void ElasticPool::join_all(Threads& threads)
{
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
}

}
