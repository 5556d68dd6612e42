#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace zolta {

// Tells whoever sends work to the worker without starting it (the task queue) when a worker start is coming or
// under way, so that the work waits for that start to end instead of reaching a worker that is not listening
// yet. A worker that is simply down is no start: work sent to it fails as usual.
class WorkerStartWatch {
public:
    // Setup announces the start-up's first start before it starts any task, so that a task which runs first
    // already sees it coming. Ends with first_start_ended(), however that start went.
    void expect_first_start();
    void first_start_ended();

    // A start sequence (spawn, then the wait for health) begins and ends; starts may overlap.
    void start_began();
    void start_ended();

    // Waits until no start is expected or under way; false when `stop` was requested first.
    bool wait_until_settled(std::stop_token const& stop);
    // Whether no start is expected or under way at this moment.
    bool is_settled();

    // Marks a start under way for as long as it lives.
    class StartUnderWay {
    public:
        explicit StartUnderWay(WorkerStartWatch& watch)
            : m_watch(watch)
        {
            m_watch.start_began();
        }
        ~StartUnderWay() { m_watch.start_ended(); }
        StartUnderWay(StartUnderWay const&) = delete;
        StartUnderWay& operator=(StartUnderWay const&) = delete;

    private:
        WorkerStartWatch& m_watch;
    };

    // Ends the first start when it goes, whichever way the start-up leaves.
    class FirstStartEnds {
    public:
        explicit FirstStartEnds(WorkerStartWatch& watch)
            : m_watch(watch)
        {
        }
        ~FirstStartEnds() { m_watch.first_start_ended(); }
        FirstStartEnds(FirstStartEnds const&) = delete;
        FirstStartEnds& operator=(FirstStartEnds const&) = delete;

    private:
        WorkerStartWatch& m_watch;
    };

private:
    bool settled_locked() const;

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_first_start_expected { false };
    std::size_t m_starts_under_way { 0 };
};

}
