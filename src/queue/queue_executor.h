#pragma once

// The one loop that runs queue tasks: it asks the scheduler for the next task whose profiles are free, runs it
// as a flow on the worker while following the worker's event stream, records the outcome on the task and tells
// the web UI and the desktop. Tasks therefore run strictly one after another. When nothing may start, the loop
// notes why the first waiting task waits and sleeps on the queue's wake-up signal, which every queue change,
// every finished run and every opened or closed profile browser fires. It never starts the worker itself, but it
// picks nothing while a worker start is expected or under way (the application's first start above all), so that
// a task waiting at start-up runs on the worker being started instead of failing before that worker listens.

#include <chrono>
#include <functional>
#include <stop_token>

#include "core/result.h"
#include "queue/queue_events.h"
#include "state/queue_records.h"

namespace zolta {

struct QueueExecutorTimings {
    // The pause after every run that reached the worker, whatever its outcome.
    std::chrono::milliseconds after_run { 500 };
    // The pause after a start refused because a profile was busy, so that a profile held elsewhere is not asked
    // for again and again.
    std::chrono::milliseconds after_busy_profile { 500 };
    // The pause before the scheduler's pick is tried again after it failed.
    std::chrono::milliseconds after_pick_failure { 1000 };
};

// Called on the executor's thread once a picked task is announced and before its run is registered. The
// application passes none; tests hold the executor there to act between a task's pick and its run.
using QueueRunGate = std::function<void(QueueTaskRecord const& task)>;

// Writes the settings file for the executor. The application passes none (the state's persist_all); tests slow
// the saves down to see what the interface hears while a save is under way.
using QueueSave = std::function<Result<void>()>;

// Runs until `stop` is requested (the application exits). A run in progress when that happens is cut off and
// left "running", so that the next start puts it back into the queue. The saves and events of the queue's
// changes go out on a thread of the executor's own, in the order of the changes, and all of them have gone out
// when this returns.
void run_app_task_queue(QueueEventTarget const& target, std::stop_token stop, QueueExecutorTimings timings = {},
    QueueRunGate before_run = {}, QueueSave save = {});

}
