#pragma once

// One workflow run registered in the central state while it holds browser profiles. The registry's
// operations (begin, finish, stop) live with the run code in worker/active_runs.h; this is only the record
// they share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/notify.h"

namespace zolta {

// Who started a registered run, and so which stop operation may reach it.
struct ActiveWorkflowOwner {
    enum class Kind {
        None,
        QueueTask,
        RestWorkflowRun,
    };

    Kind kind { Kind::None };
    // The queue task id or the REST run id; empty for Kind::None.
    std::string id;

    static ActiveWorkflowOwner none() { return {}; }
    static ActiveWorkflowOwner queue_task(std::string task_id) { return { Kind::QueueTask, std::move(task_id) }; }
    static ActiveWorkflowOwner rest_workflow_run(std::string run_id)
    {
        return { Kind::RestWorkflowRun, std::move(run_id) };
    }

    // True when a stop aimed at `owner` reaches this run. A run without an owner is never selected, not even
    // by a stop that names no owner.
    bool is_selected_by(ActiveWorkflowOwner const& owner) const
    {
        return kind != Kind::None && kind == owner.kind && id == owner.id;
    }

    bool operator==(ActiveWorkflowOwner const&) const = default;
};

// Copies share the stop flag and the stop notifier, so the registry's copy can stop the run's own copy.
struct ActiveWorkflowRun {
    ActiveWorkflowOwner owner;
    // Normalised profile ids; an empty list means the run holds no named profile and blocks every other run.
    std::vector<std::string> profile_ids;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<Notify> stop_notify;
    std::uint64_t run_id { 0 };

    static ActiveWorkflowRun create(std::uint64_t run_id, std::vector<std::string> profile_ids,
        ActiveWorkflowOwner owner)
    {
        return { std::move(owner), std::move(profile_ids), std::make_shared<std::atomic<bool>>(false),
            std::make_shared<Notify>(), run_id };
    }

    // Asks the run to stop. The flag is set before the wake-up, with release order, so a run woken by the
    // notifier (or checking the flag on its own) sees the request and everything written before it.
    void request_stop() const
    {
        stop_flag->store(true, std::memory_order_release);
        stop_notify->notify();
    }

    // A run busy elsewhere misses a wake-up meant for its wait, so it tests this as well as waiting.
    bool stop_requested() const { return stop_flag->load(std::memory_order_acquire); }
};

}
