/*
 * Checks how AppHandle ties background tasks and interface callbacks to their surroundings. The
 * long-lived tasks wait on their stop token, so a stop that never reaches them would hang the test
 * and one that is not waited for could leave a flag unset. Events and folder grants depend on
 * callbacks that connect_shell supplies.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/app_handle.h"

using namespace zolta;
using namespace zolta::shell;

TEST(AppHandle, StoppingBackgroundTasksWaitsForThemAndStartsNoMore)
{
    Runtime runtime { 1 };
    AppHandle app(runtime, {});
    std::promise<void> started;
    std::atomic<bool> ended { false };
    app.spawn_task([&](std::stop_token stop) {
        started.set_value();
        // A long-lived loop: it runs until asked to stop.
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The predicate is false each time, so only the stop request ends this wait.
        woken.wait(lock, stop, [] { return false; });
        ended = true;
    });
    // Makes sure the task is running, so that the stop below meets a task it has to wait for.
    started.get_future().wait();
    app.stop_background_tasks();
    EXPECT_TRUE(ended);

    std::atomic<bool> late { false };
    app.spawn_task([&](std::stop_token) { late = true; });
    runtime.shutdown();
    EXPECT_FALSE(late);
}

TEST(AppHandle, TheRuntimesShutdownStopsBackgroundTasksToo)
{
    Runtime runtime { 1 };
    AppHandle app(runtime, {});
    std::atomic<bool> stopped { false };
    app.spawn_task([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, stop, [] { return false; });
        stopped = stop.stop_requested();
    });
    runtime.shutdown();
    EXPECT_TRUE(stopped);
    // Stopping after the shutdown has to return, although the tasks are already gone.
    app.stop_background_tasks();
}

TEST(AppHandle, EventsAndGrantsNeedAConnectedShell)
{
    Runtime runtime { 1 };
    AppHandle app(runtime, {});
    // Sent before a shell is connected, this event is dropped and not kept for later: the list
    // below holds only the second one.
    app.emit("queue-state-changed", nullptr);
    EXPECT_EQ(app.allow_asset_directory("/tmp").error(), "the interface is not connected yet");
    EXPECT_EQ(app.login_item().is_enabled().error(), "Start at login is not available");

    std::vector<std::string> events;
    app.connect_shell({ .emit = [&](std::string event, nlohmann::json) { events.push_back(std::move(event)); },
        .allow_asset_directory = [](std::filesystem::path const&) -> Result<void> { return {}; } });
    app.emit("queue-state-changed", nullptr);
    EXPECT_EQ(events, std::vector<std::string> { "queue-state-changed" });
    EXPECT_TRUE(app.allow_asset_directory("/tmp"));
    EXPECT_EQ(app.worker_state(), nullptr);
    EXPECT_EQ(app.api_state(), nullptr);
    runtime.shutdown();
}
