/*
 * Builds a fresh central state for each test and gives tests short ways to fill it, change it and
 * read it back. Seeding and edits write straight into the state's lists, while must_add and
 * must_get go through the queue operations under test. SetUp ends by draining the wake-up signal,
 * so a later scheduler_woken() tells only of what the test itself did.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue_operations.h"
#include "state/queue_records.h"
#include "state/worker_state.h"
#include "support/state_fixture.h"

// A central state with two queueable workflows ("flow-a", which needs input, and "browser-flow", which may run
// without), helpers to add profiles and tasks, and a look at the queue's wake-up signal.
class QueueFixture : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        add_workflow("flow-a", "Flow A", "image");
        // The media type is stored as given, with its spaces and capital letter, so code that
        // compares it meets an untidy value.
        add_workflow("browser-flow", "Browser Flow", " Browser ");
        drain_wakeups();
    }

    void add_workflow(std::string const& id, std::string const& name, std::string const& media_type)
    {
        zolta::WorkflowDefinition definition;
        definition.id = id;
        definition.name = name;
        definition.workflow_id = "browser_automation";
        definition.provider = "browser";
        definition.media_type = media_type;
        definition.status = "ready";
        definition.enabled = true;
        definition.editable = true;
        // ASSERT_TRUE leaves only this helper, so a caller carries on after a failed insert, with
        // the failure recorded.
        ASSERT_TRUE(state->workflows().with([&](auto& workflows) { workflows.push_back(std::move(definition)); }));
    }

    void add_profile(std::string const& id, std::string const& name)
    {
        zolta::ProfileEntry profile;
        profile.id = id;
        profile.name = name;
        profile.profile_dir = (temp / "profiles" / id).string();
        profile.browser_type = "cloak";
        ASSERT_TRUE(state->profiles().with([&](auto& profiles) { profiles.push_back(std::move(profile)); }));
    }

    // With the defaults the request names no profile at all: an empty list and no single id.
    static zolta::SaveQueueTaskRequest request(std::string workflow_id, std::string input,
        std::vector<std::string> profile_ids = {}, std::optional<std::string> profile_id = std::nullopt)
    {
        zolta::SaveQueueTaskRequest built;
        built.workflow_id = std::move(workflow_id);
        built.input_text = std::move(input);
        built.profile_ids = std::move(profile_ids);
        built.profile_id = std::move(profile_id);
        return built;
    }

    zolta::QueueTaskRecord must_add(zolta::SaveQueueTaskRequest const& save)
    {
        auto added = zolta::add_queue_task(*state, save);
        EXPECT_TRUE(added) << added.error();
        // On failure the test goes on with a default record, whose fields say nothing about the
        // queue.
        return added ? *added : zolta::QueueTaskRecord {};
    }

    zolta::QueueTaskRecord must_get(std::string const& id)
    {
        auto found = zolta::get_queue_task(*state, id);
        EXPECT_TRUE(found) << found.error();
        return found ? *found : zolta::QueueTaskRecord {};
    }

    // Changes a stored task directly, as a state the operations under test start from.
    void edit_task(std::string const& id, std::function<void(zolta::QueueTaskRecord&)> const& change)
    {
        // An id that matches no task changes nothing and still passes, since only the access to
        // the list is checked.
        ASSERT_TRUE(state->queue_tasks().with([&](auto& tasks) {
            for (auto& task : tasks) {
                if (task.id == id)
                    change(task);
            }
        }));
    }

    void set_status(std::string const& id, std::string_view status)
    {
        // The text is stored unchecked, so a test can also set a status that no operation would
        // give.
        edit_task(id, [&](zolta::QueueTaskRecord& task) { task.status = std::string(status); });
    }

    std::vector<std::string> queue_ids()
    {
        std::vector<std::string> ids;
        // Ids come in stored order. A snapshot that fails gives an empty list, so after
        // break_queue_lock() an empty answer does not prove an empty queue.
        for (auto const& task : state->queue_tasks().snapshot().value_or(std::vector<zolta::QueueTaskRecord> {}))
            ids.push_back(task.id);
        return ids;
    }

    // Breaks the queue-tasks lock the way a holder that throws does.
    void break_queue_lock()
    {
        // The exception leaves with() while the list is held and is caught here, so the test
        // itself continues.
        try {
            (void)state->queue_tasks().with([](auto&) { throw std::runtime_error("broken on purpose"); });
        } catch (std::runtime_error const&) {
        }
    }

    void drain_wakeups() { state->queue_notify()->wait_for(std::chrono::milliseconds(0)); }
    // A wait of zero answers at once. It is the same call that drains the signal, so asking also
    // uses up a pending wake-up, and a second question tells only of wake-ups since the first.
    bool scheduler_woken() { return state->queue_notify()->wait_for(std::chrono::milliseconds(0)); }

    std::string settings_text() const { return read_text(settings_path()); }

    std::shared_ptr<zolta::WorkerState> state;
};
