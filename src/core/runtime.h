#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/elastic_pool.h"

namespace zolta {

class PeriodicTimer;

// The application's task runtime: a pool for short tasks, one timer thread, and tracked threads for work that
// blocks for long (streams, long-lived loops). Shutting down stops timers, asks every long task to stop
// through its stop token, and joins everything.
class Runtime {
public:
    // `pool_threads` bounds the short tasks that run at once (0: the processor count, at least 4); the pool's
    // threads start with the work and end after a few idle seconds.
    explicit Runtime(std::size_t pool_threads = 0);
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Runs a short task on the pool.
    void spawn(std::function<void()> task);

    // Runs a task that may block for long on a thread of its own, joined on shutdown. The thread may have run
    // an earlier task and waits a few idle seconds for the next one after it, so that a stream started every
    // moment does not pay for a new thread each time.
    void spawn_blocking(std::function<void(std::stop_token)> task);

    // Calls `tick` every `period` on the pool (first call after one period) until the timer is destroyed
    // or cancelled, or the runtime shuts down.
    [[nodiscard]] PeriodicTimer every(std::chrono::milliseconds period, std::function<void()> tick);

    // Sleeps unless the runtime is shutting down; answers false when woken by the shutdown.
    bool sleep_for(std::chrono::milliseconds duration);

    std::stop_token stop_token() const { return m_stop.get_token(); }
    bool is_shutting_down() const { return m_stop.stop_requested(); }

    boost::asio::any_io_executor executor();

    void shutdown();

private:
    void reap_finished_threads();

    ElasticPool m_tasks;
    // Runs the blocking tasks; never makes one wait for a thread.
    ElasticPool m_blocking_tasks;
    // Runs the timers.
    boost::asio::thread_pool m_pool { 1 };
    std::stop_source m_stop;
    std::mutex m_threads_mutex;
    // Blocking tasks spawned after shutdown began: they still run (they see the stop at once), each on a
    // thread of its own, so that nobody waits for a task that was dropped.
    struct TrackedThread {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<TrackedThread> m_threads;
    bool m_shut_down { false };
};

// A repeating timer on the runtime's pool. Destroying or cancelling it stops further ticks; a tick that is
// running is allowed to finish.
class PeriodicTimer {
public:
    PeriodicTimer() = default;
    PeriodicTimer(PeriodicTimer&&) noexcept = default;
    PeriodicTimer& operator=(PeriodicTimer&& other) noexcept;
    ~PeriodicTimer();

    void cancel();

    struct State;

private:
    friend class Runtime;
    explicit PeriodicTimer(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<State> m_state;
};

// Sleeps for `duration` unless `stop` is requested first; answers false when stopped.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token const& stop);

// A bounded multi-producer, multi-consumer channel. Senders wait while it is full; receivers wait while it is
// empty; after close() sends fail and receivers drain what is left, then get nothing.
template<typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity)
        : m_capacity(capacity == 0 ? 1 : capacity)
    {
    }

    bool send(T value, std::stop_token const& stop = {})
    {
        std::unique_lock lock(m_mutex);
        if (!m_not_full.wait(lock, stop, [&] { return m_closed || m_items.size() < m_capacity; }))
            return false;
        if (m_closed)
            return false;
        m_items.push_back(std::move(value));
        m_not_empty.notify_one();
        return true;
    }

    bool try_send(T value)
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_items.size() >= m_capacity)
            return false;
        m_items.push_back(std::move(value));
        m_not_empty.notify_one();
        return true;
    }

    std::optional<T> receive(std::stop_token const& stop = {})
    {
        std::unique_lock lock(m_mutex);
        if (!m_not_empty.wait(lock, stop, [&] { return m_closed || !m_items.empty(); }))
            return std::nullopt;
        return take(lock);
    }

    std::optional<T> receive_for(std::chrono::milliseconds timeout, std::stop_token const& stop = {})
    {
        std::unique_lock lock(m_mutex);
        if (!m_not_empty.wait_for(lock, stop, timeout, [&] { return m_closed || !m_items.empty(); }))
            return std::nullopt;
        return take(lock);
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_not_empty.notify_all();
        m_not_full.notify_all();
    }

    bool is_closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&)
    {
        if (m_items.empty())
            return std::nullopt;
        T value = std::move(m_items.front());
        m_items.pop_front();
        m_not_full.notify_one();
        return value;
    }

    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_not_empty;
    std::condition_variable_any m_not_full;
    std::deque<T> m_items;
    bool m_closed { false };
};

}
