#include "core/freed_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zolta {

namespace {

// How many large requests have ended since the process started.
std::atomic<std::uint64_t> g_large_releases { 0 };

}

void note_large_release()
{
    g_large_releases.fetch_add(1, std::memory_order_relaxed);
}

void return_free_heap_pages()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

FreedMemoryReturner::FreedMemoryReturner(Timing timing, std::function<void()> give_back)
    : m_timing(timing)
    , m_give_back(std::move(give_back))
    , m_thread([this](std::stop_token const& stop) { run(stop); })
{
}

FreedMemoryReturner::~FreedMemoryReturner()
{
    m_thread.request_stop();
    m_wake.notify_all();
}

void FreedMemoryReturner::run(std::stop_token const& stop)
{
    using Clock = std::chrono::steady_clock;
    // The count when the pages were last handed back, the count last seen and since when it has stood still.
    auto given_back_at = g_large_releases.load(std::memory_order_relaxed);
    auto seen = given_back_at;
    auto seen_since = Clock::now();
    auto pending_since = Clock::time_point::max();
    // A fraction of the quiet time: the pages go back within it of the moment they may.
    auto const step = std::max(m_timing.quiet / 4, std::chrono::milliseconds(1));
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        m_wake.wait_for(lock, stop, step, [] { return false; });
        if (stop.stop_requested())
            return;
        auto const now = Clock::now();
        auto const count = g_large_releases.load(std::memory_order_relaxed);
        if (count == given_back_at)
            continue;
        if (pending_since == Clock::time_point::max())
            pending_since = now;
        if (count != seen) {
            seen = count;
            seen_since = now;
        }
        if (now - seen_since < m_timing.quiet && now - pending_since < m_timing.at_most)
            continue;
        lock.unlock();
        m_give_back();
        lock.lock();
        given_back_at = count;
        pending_since = Clock::time_point::max();
    }
}

}
