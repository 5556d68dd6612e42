#include "platform/gtk/main_thread.h"

#include <glib.h>

namespace zolta::desktop {

MainThreadQueue::MainThreadQueue()
    : m_main_thread(std::this_thread::get_id())
{
}

MainThreadQueue::~MainThreadQueue()
{
    close();
}

void MainThreadQueue::post(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    m_tasks.push_back(std::move(task));
    // One idle source drains everything queued, so tasks keep their order whichever thread posted them.
    if (m_source == 0)
        m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain, this, nullptr);
}

int MainThreadQueue::drain(void* self)
{
    auto& queue = *static_cast<MainThreadQueue*>(self);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(queue.m_mutex);
        tasks.swap(queue.m_tasks);
        queue.m_source = 0;
    }
    for (auto& task : tasks) {
        // A task may close the queue (the quit command does); the rest are then dropped.
        {
            std::lock_guard lock(queue.m_mutex);
            if (queue.m_closed)
                break;
        }
        task();
    }
    return G_SOURCE_REMOVE;
}

std::uint64_t MainThreadQueue::add_waiter(std::shared_ptr<Waiter> waiter)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return 0;
    auto key = m_next_waiter++;
    m_waiters.emplace(key, waiter);
    return key;
}

void MainThreadQueue::remove_waiter(std::uint64_t key)
{
    std::lock_guard lock(m_mutex);
    m_waiters.erase(key);
}

void MainThreadQueue::close()
{
    std::deque<std::function<void()>> dropped;
    std::map<std::uint64_t, std::weak_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
        dropped.swap(m_tasks);
        waiters.swap(m_waiters);
        if (m_source != 0) {
            g_source_remove(m_source);
            m_source = 0;
        }
    }
    // Outside the lock: dropping a task or answering a waiter may run code that posts again.
    dropped.clear();
    for (auto& [key, weak] : waiters) {
        if (auto waiter = weak.lock())
            waiter->abandon();
    }
}

}
