#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "queue/queue_publisher.h"
#include "queue/queue_scheduler.h"
#include "support/queue_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;

namespace {

// A publisher whose saves and events are written into one journal, in the order they happen. A held save
// blocks the publisher's thread until it is released, which is how a slow disk looks to the executor.
class QueuePublisherTest : public QueueFixture {
protected:
    struct Entry {
        std::string kind;
        nlohmann::ordered_json payload;
    };

    void TearDown() override { release_save(); }

    QueueEventTarget target()
    {
        return { .state = *state, .emit = [this](std::string const& event, nlohmann::ordered_json payload) -> Result<void> {
                    std::lock_guard lock(mutex);
                    journal.push_back({ event, std::move(payload) });
                    return {};
                } };
    }

    std::unique_ptr<QueuePublisher> publisher_with_held_save()
    {
        return std::make_unique<QueuePublisher>(target(), [this]() -> Result<void> {
            std::unique_lock lock(mutex);
            journal.push_back({ "save", nullptr });
            ++saves_started;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold_save; });
            if (save_error)
                return fail("{}", *save_error);
            return {};
        });
    }

    void wait_for_saves_started(int count)
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, EVENT_PATIENCE, [&] { return saves_started >= count; }));
    }

    void release_save()
    {
        std::lock_guard lock(mutex);
        hold_save = false;
        changed.notify_all();
    }

    std::vector<std::string> kinds()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (auto const& entry : journal)
            found.push_back(entry.kind);
        return found;
    }

    QueueTaskRecord task_named(std::string const& id)
    {
        QueueTaskRecord task;
        task.id = id;
        task.status = "completed";
        return task;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> journal;
    int saves_started { 0 };
    bool hold_save { true };
    std::optional<std::string> save_error;
};

TEST_F(QueuePublisherTest, JobsRunInOrderAndWaitingSavesAndSnapshotsMerge)
{
    auto publisher = publisher_with_held_save();
    publisher->post_save();
    wait_for_saves_started(1);

    // Two changes announced while the first save is still writing.
    publisher->post_save(QueuePublisher::Announce::Snapshot);
    publisher->post_task_detail(task_named("a"));
    publisher->post_notification("a", "completed", "Queue task finished", "A done.");
    publisher->post_save(QueuePublisher::Announce::Snapshot);
    publisher->post_task_detail(task_named("b"));
    publisher->post_notification(std::nullopt, "error", "Queue scheduler error", "B broke.");
    // The merged save takes its snapshot when it runs, so it shows a change made after it was posted.
    auto late = must_add(request("flow-a", "late"));
    release_save();
    publisher.reset();

    EXPECT_EQ(kinds(), (std::vector<std::string> { "save", "save", "queue-state-changed", "queue-task-detail",
                           "queue-desktop-notify", "queue-task-detail", "queue-desktop-notify" }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(journal.size(), 7u);
    ASSERT_EQ(journal[2].payload["items"].size(), 1u);
    EXPECT_EQ(journal[2].payload["items"][0]["id"], late.id);
    EXPECT_EQ(journal[3].payload["id"], "a");
    EXPECT_EQ(journal[4].payload["taskId"], "a");
    EXPECT_EQ(journal[4].payload["body"], "A done.");
    EXPECT_EQ(journal[5].payload["id"], "b");
    EXPECT_TRUE(journal[6].payload["taskId"].is_null());
    EXPECT_EQ(journal[6].payload["title"], "Queue scheduler error");
}

TEST_F(QueuePublisherTest, ASlowSaveLeavesOneSaveAndOneSnapshotWaiting)
{
    auto publisher = publisher_with_held_save();
    publisher->post_save();
    wait_for_saves_started(1);
    for (int change = 0; change < 1000; ++change)
        publisher->post_save(QueuePublisher::Announce::Snapshot);
    release_save();
    publisher.reset();
    EXPECT_EQ(kinds(), (std::vector<std::string> { "save", "save", "queue-state-changed" }));
}

// The executor's way: each change in memory, then its save and its events. The first save has read and written
// the task as running when it is held; the task completes meanwhile. No event may show "completed" before a
// save that holds it has ended, or a kill at that moment shows the user a task that runs again at the next start.
TEST_F(QueuePublisherTest, NothingIsAnnouncedBeforeTheSaveThatHoldsItHasEnded)
{
    auto task = must_add(request("flow-a", "a"));
    auto on_disk = [this, &task] {
        auto saved = nlohmann::json::parse(settings_text(), nullptr, false);
        for (auto const& stored : saved.value("queue_tasks", nlohmann::json::array())) {
            if (stored["id"] == task.id)
                return stored["status"].get<std::string>();
        }
        return std::string("missing");
    };
    std::vector<std::string> announced;
    auto publisher = std::make_unique<QueuePublisher>(
        QueueEventTarget { .state = *state,
            .emit = [&](std::string const& event, nlohmann::ordered_json payload) -> Result<void> {
                std::string status = event == "queue-state-changed" ? payload["items"][0]["status"] : payload["status"];
                announced.push_back(event + " " + status + ", saved " + on_disk());
                return {};
            } },
        [this]() -> Result<void> {
            TRY(state->persist_all());
            std::unique_lock lock(mutex);
            ++saves_started;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold_save; });
            return {};
        });

    auto running = start_next_queue_task_in_memory(*state);
    ASSERT_TRUE(running && *running);
    publisher->post_save(QueuePublisher::Announce::Snapshot);
    publisher->post_task_detail(**running);
    wait_for_saves_started(1);
    auto completed = complete_queue_task_in_memory(*state, task.id, std::nullopt);
    ASSERT_TRUE(completed);
    publisher->post_save(QueuePublisher::Announce::Snapshot);
    publisher->post_task_detail(*completed);
    release_save();
    publisher.reset();

    EXPECT_EQ(announced, (std::vector<std::string> { "queue-state-changed running, saved running",
                             "queue-task-detail running, saved running", "queue-state-changed completed, saved completed",
                             "queue-task-detail completed, saved completed" }));
}

TEST_F(QueuePublisherTest, AFailedSaveIsToldAsASchedulerErrorAndTheLineGoesOn)
{
    save_error = "Failed to write settings: disk full";
    auto publisher = publisher_with_held_save();
    publisher->post_save();
    publisher->post_task_detail(task_named("a"));
    release_save();
    publisher.reset();

    EXPECT_EQ(kinds(), (std::vector<std::string> { "save", "queue-desktop-notify", "queue-task-detail" }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1].payload, (nlohmann::ordered_json { { "taskId", nullptr }, { "status", "error" },
                                      { "title", "Queue scheduler error" }, { "body", "Failed to write settings: disk full" } }));
}

TEST_F(QueuePublisherTest, ClosingRunsEveryJobPostedBefore)
{
    auto task = must_add(request("flow-a", "a"));
    auto publisher = publisher_with_held_save();
    publisher->post_save();
    wait_for_saves_started(1);
    publisher->post_task_detail(task_named("a"));
    publisher->post_save();
    // The line is closed while its jobs still wait behind the held save.
    publisher->close();
    release_save();
    publisher.reset();
    EXPECT_EQ(kinds(), (std::vector<std::string> { "save", "queue-task-detail", "save" }));

    // Without a save of its own, the publisher writes the settings file, and does so before it goes away.
    ASSERT_TRUE(complete_queue_task_in_memory(*state, task.id, nlohmann::json { { "done", true } }));
    EXPECT_EQ(settings_text().find("\"done\""), std::string::npos);
    {
        QueuePublisher saving(target());
        saving.post_save();
    }
    EXPECT_NE(settings_text().find("\"done\""), std::string::npos);
}

}
