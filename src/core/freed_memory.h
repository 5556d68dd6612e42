#pragma once

// Gives the memory that large requests leave free back to the system.
//
// Blocks from the mapping threshold up go back the moment they are freed. A parsed document's values are many
// small blocks, though, and what they leave free stays in the C library's heaps, between blocks still in use:
// a burst of such documents would keep the process at its peak. After a large request is done, its server calls
// note_large_release(); a FreedMemoryReturner then asks the C library to hand every free page back, once no
// such request has ended for a moment (during a burst the pages would only be taken again), and at least every
// few seconds while they keep ending.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace zolta {

// A request that held this much (its body, what was made of it) counts as large.
inline constexpr std::size_t LARGE_RELEASE_BYTES = 1024 * 1024;

// Any thread, at any time, also before or without a returner: one atomic increment.
void note_large_release();

// Hands the heaps' free pages back to the system (malloc_trim); does nothing where the C library cannot.
void return_free_heap_pages();

class FreedMemoryReturner {
public:
    struct Timing {
        // How long no large request may have ended before the pages are handed back.
        std::chrono::milliseconds quiet { std::chrono::seconds(1) };
        // The longest they wait while large requests keep ending.
        std::chrono::milliseconds at_most { std::chrono::seconds(10) };
    };

    explicit FreedMemoryReturner(Timing timing, std::function<void()> give_back = return_free_heap_pages);
    FreedMemoryReturner()
        : FreedMemoryReturner(Timing {})
    {
    }
    ~FreedMemoryReturner();

    FreedMemoryReturner(FreedMemoryReturner const&) = delete;
    FreedMemoryReturner& operator=(FreedMemoryReturner const&) = delete;

private:
    void run(std::stop_token const& stop);

    Timing m_timing;
    std::function<void()> m_give_back;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::jthread m_thread;
};

}
