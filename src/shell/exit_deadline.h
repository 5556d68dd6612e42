#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zolta::shell {

// How long the exit may take once it has begun, whatever is in flight.
inline constexpr std::chrono::milliseconds EXIT_DEADLINE { 2500 };

// The last net under the exit: every wait carries the application's stop and ends at once, but should anything
// still hold the exit when the deadline passes, the process ends there, after `last_words` (which stops the
// worker) has run. It never fires in a healthy exit, and says so on standard error when it does.
class ExitDeadline {
public:
    explicit ExitDeadline(std::function<void()> last_words, std::chrono::milliseconds deadline = EXIT_DEADLINE);
    ~ExitDeadline();

    ExitDeadline(ExitDeadline const&) = delete;
    ExitDeadline& operator=(ExitDeadline const&) = delete;

    // Starts counting; later calls change nothing.
    void arm();
    // The exit has finished in time: stops counting.
    void disarm();

private:
    std::function<void()> m_last_words;
    std::chrono::milliseconds m_deadline;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed { false };
    bool m_disarmed { false };
    std::thread m_thread;
};

}
