#pragma once

// A pool of threads that grows with the work and shrinks when there is none. A task starts at once on an idle
// thread, else on a new thread while fewer than the most allowed run, else waits its turn; a thread that has had
// nothing to do for the idle time ends, down to the fewest kept.
//
// The application's work comes in bursts (the calls of a page that loads, a client's batch of requests)
// between long quiet stretches. A fixed pool sized for the bursts would keep dozens of sleeping threads, each
// with its stack and allocator arena, for the rest of the time, above all in headless mode on a server.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zolta {

class ElasticPool {
public:
    struct Options {
        // At least one.
        std::size_t max_threads { 16 };
        // Threads kept when idle.
        std::size_t min_threads { 0 };
        std::chrono::milliseconds idle_timeout { std::chrono::seconds(3) };
    };

    // What shutdown() does with the tasks that have not started yet.
    enum class Pending {
        Run,
        Drop,
    };

    explicit ElasticPool(Options options);
    // Shuts down, running what is queued.
    ~ElasticPool();

    ElasticPool(ElasticPool const&) = delete;
    ElasticPool& operator=(ElasticPool const&) = delete;

    // Queues `task`; false, and the task is dropped unrun, once the pool is shutting down. Throws
    // std::system_error, keeping nothing, when the task has no thread to run on because none could be
    // started. A task must not throw.
    bool post(std::function<void()> task);

    // Takes no more tasks, runs or drops the queued ones, waits for the running ones and joins every thread.
    // Calling it again does nothing. Must not be called from a task of this pool.
    void shutdown(Pending pending = Pending::Run);

    // The threads that exist now, busy or idle.
    std::size_t thread_count() const;
    // The threads waiting for a task now.
    std::size_t idle_thread_count() const;

private:
    using Threads = std::list<std::thread>;

    void work(Threads::iterator self);
    void start_thread();
    // Joins the threads that ended for idleness; called without the lock held.
    static void join_all(Threads& threads);

    Options const m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    Threads m_running;
    // Threads that ended because they were idle, to be joined by the next caller.
    Threads m_ended;
    std::size_t m_idle { 0 };
    bool m_stopping { false };
};

}
