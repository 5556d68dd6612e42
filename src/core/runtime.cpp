#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>

#include <boost/asio/steady_timer.hpp>

namespace zolta {

namespace {

// How long a blocking task's thread waits for the next task before it ends.
constexpr std::chrono::seconds BLOCKING_THREAD_IDLE_TIMEOUT { 5 };

std::size_t default_pool_size()
{
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// Background work never takes the application down: an escaped exception is reported and dropped.
void run_guarded(char const* what, auto&& function)
{
    try {
        function();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "runtime: %s failed: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "runtime: %s failed\n", what);
    }
}

}

struct PeriodicTimer::State : std::enable_shared_from_this<PeriodicTimer::State> {
    State(boost::asio::any_io_executor executor, std::chrono::milliseconds period, std::function<void()> tick)
        : timer(std::move(executor))
        , period(period)
        , tick(std::move(tick))
    {
    }

    void arm()
    {
        std::lock_guard lock(mutex);
        if (cancelled)
            return;
        timer.expires_after(period);
        timer.async_wait([weak = weak_from_this()](boost::system::error_code const& error) {
            auto self = weak.lock();
            if (!self || error)
                return;
            if (self->cancelled.load())
                return;
            run_guarded("periodic timer", self->tick);
            self->arm();
        });
    }

    void cancel()
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        timer.cancel();
    }

    std::mutex mutex;
    boost::asio::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void()> tick;
    std::atomic<bool> cancelled { false };
};

PeriodicTimer& PeriodicTimer::operator=(PeriodicTimer&& other) noexcept
{
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

PeriodicTimer::~PeriodicTimer()
{
    cancel();
}

void PeriodicTimer::cancel()
{
    if (m_state)
        m_state->cancel();
}

Runtime::Runtime(std::size_t pool_threads)
    : m_tasks({ .max_threads = pool_threads == 0 ? default_pool_size() : pool_threads, .min_threads = 0 })
    , m_blocking_tasks({ .max_threads = std::numeric_limits<std::size_t>::max(),
          .min_threads = 0,
          .idle_timeout = BLOCKING_THREAD_IDLE_TIMEOUT })
{
}

Runtime::~Runtime()
{
    shutdown();
}

void Runtime::spawn(std::function<void()> task)
{
    // After shutdown the task is dropped unrun, as a stopped pool drops what it still holds.
    m_tasks.post([task = std::move(task)] { run_guarded("task", task); });
}

void Runtime::spawn_blocking(std::function<void(std::stop_token)> task)
{
    // The pool refuses only once shutdown has begun; the task then runs on a thread of its own below. Shared,
    // so that a refused task is still here.
    auto shared_task = std::make_shared<std::function<void(std::stop_token)>>(std::move(task));
    auto run = [shared_task, stop = m_stop.get_token()] { run_guarded("blocking task", [&] { (*shared_task)(stop); }); };
    if (m_blocking_tasks.post(std::move(run)))
        return;
    task = std::move(*shared_task);

    std::lock_guard lock(m_threads_mutex);
    reap_finished_threads();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([task = std::move(task), finished, stop = m_stop.get_token()](std::stop_token own_stop) {
        // The task stops when either the runtime shuts down or its own thread is asked to stop.
        std::stop_source combined;
        std::stop_callback on_runtime_stop(stop, [&] { combined.request_stop(); });
        std::stop_callback on_own_stop(own_stop, [&] { combined.request_stop(); });
        run_guarded("blocking task", [&] { task(combined.get_token()); });
        finished->store(true);
    });
    m_threads.push_back({ std::move(thread), std::move(finished) });
}

void Runtime::reap_finished_threads()
{
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

PeriodicTimer Runtime::every(std::chrono::milliseconds period, std::function<void()> tick)
{
    auto state = std::make_shared<PeriodicTimer::State>(m_pool.get_executor(), period, std::move(tick));
    if (!is_shutting_down())
        state->arm();
    return PeriodicTimer(std::move(state));
}

bool Runtime::sleep_for(std::chrono::milliseconds duration)
{
    return zolta::sleep_for(duration, m_stop.get_token());
}

boost::asio::any_io_executor Runtime::executor()
{
    return m_pool.get_executor();
}

void Runtime::shutdown()
{
    std::list<TrackedThread> threads;
    {
        std::lock_guard lock(m_threads_mutex);
        if (m_shut_down)
            return;
        m_shut_down = true;
        m_stop.request_stop();
        threads = std::move(m_threads);
    }
    for (auto& tracked : threads)
        tracked.thread.request_stop();
    threads.clear();
    // Every blocking task has seen the stop; the ones that were posted but not yet started still run, so
    // that nothing waits for a task that never ran.
    m_blocking_tasks.shutdown(ElasticPool::Pending::Run);
    m_tasks.shutdown(ElasticPool::Pending::Drop);
    m_pool.stop();
    m_pool.join();
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token const& stop)
{
    std::mutex mutex;
    std::condition_variable_any condition;
    std::unique_lock lock(mutex);
    condition.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}
