#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace zolta::desktop {

inline constexpr std::string_view STOPPING = "The application is stopping";

// Hands work to the GTK main thread, where everything that touches GTK or WebKit must run. Tasks run in the
// order they were posted, from whichever thread. Once closed, queued and later tasks are dropped unrun, and
// callers still waiting for an answer get "The application is stopping".
class MainThreadQueue {
public:
    // Created on the main thread, which it then serves.
    MainThreadQueue();
    ~MainThreadQueue();

    MainThreadQueue(MainThreadQueue const&) = delete;
    MainThreadQueue& operator=(MainThreadQueue const&) = delete;

    bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

    void post(std::function<void()> task);

    // Runs `start` on the main thread and waits, on the calling thread, until it calls its completion (which
    // may happen later, from a GTK signal). Never call it from the main thread itself.
    template<typename T>
    Result<T> call(std::function<void(std::function<void(Result<T>)>)> start);

    // On the main thread, at shutdown.
    void close();

private:
    class Waiter {
    public:
        virtual ~Waiter() = default;
        virtual void abandon() = 0;
    };

    template<typename T>
    class TypedWaiter final : public Waiter {
    public:
        void answer(Result<T> result)
        {
            std::lock_guard lock(m_mutex);
            if (!m_result)
                m_result.emplace(std::move(result));
            m_ready.notify_all();
        }
        void abandon() override { answer(fail(std::string(STOPPING))); }
        Result<T> wait()
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [&] { return m_result.has_value(); });
            return std::move(*m_result);
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_ready;
        std::optional<Result<T>> m_result;
    };

    static int drain(void* self);
    std::uint64_t add_waiter(std::shared_ptr<Waiter> waiter);
    void remove_waiter(std::uint64_t key);

    std::thread::id m_main_thread;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    unsigned m_source { 0 };
    bool m_closed { false };
    std::map<std::uint64_t, std::weak_ptr<Waiter>> m_waiters;
    std::uint64_t m_next_waiter { 1 };
};

template<typename T>
Result<T> MainThreadQueue::call(std::function<void(std::function<void(Result<T>)>)> start)
{
    if (on_main_thread())
        return fail("A main-thread call was made from the main thread");
    auto waiter = std::make_shared<TypedWaiter<T>>();
    auto key = add_waiter(waiter);
    if (key == 0)
        return fail(std::string(STOPPING));
    post([start = std::move(start), waiter] {
        start([waiter](Result<T> result) { waiter->answer(std::move(result)); });
    });
    auto result = waiter->wait();
    remove_waiter(key);
    return result;
}

}
