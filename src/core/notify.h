#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace zolta {

// Wakes every task waiting on it. A wake-up sent while nobody waits is kept as one stored permit, so the
// next wait returns at once instead of missing the change it announced.
class Notify {
public:
    void notify();

    // Waits for a wake-up. Returns false when `stop` was requested first.
    bool wait(std::stop_token const& stop = {});

    // Waits for a wake-up for at most `timeout`. Returns true when woken, false on timeout or stop.
    bool wait_for(std::chrono::milliseconds timeout, std::stop_token const& stop = {});

private:
    std::mutex m_mutex;
    std::condition_variable_any m_condition;
    std::uint64_t m_generation { 0 };
    std::size_t m_waiters { 0 };
    bool m_permit { false };
};

}
