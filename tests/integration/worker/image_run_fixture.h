#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flows/workflow_builtins.h"
#include "state/worker_state.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"
#include "worker/batch_runs.h"
#include "worker/queue_log_sink.h"

// A central state whose worker is the stand-in on a fixed port, so that ensure_worker_running finds it
// healthy and never tries to start one of its own.
class ImageRunFixture : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        StandinWorkerOptions options;
        options.token = state->worker_token();
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
    }

    void add_profile(std::string const& id, std::string const& profile_dir, std::optional<std::string> locale = {})
    {
        zolta::ProfileEntry profile;
        profile.id = id;
        profile.name = id;
        profile.profile_dir = profile_dir;
        profile.headless_override = true;
        // Only a given locale creates a fingerprint here, so a test can tell a profile with its
        // own locale from one without.
        if (locale) {
            profile.fingerprint.emplace();
            profile.fingerprint->locale = *locale;
        }
        ASSERT_TRUE(state->profiles().with([&](auto& profiles) { profiles.push_back(profile); }));
    }

    void add_workflow(zolta::WorkflowDefinition definition)
    {
        ASSERT_TRUE(state->workflows().with([&](auto& workflows) { workflows.push_back(std::move(definition)); }));
    }

    std::shared_ptr<zolta::WorkerState> state;
    std::unique_ptr<StandinWorker> worker;
};

// Records the UI events and queue-log entries of a run, and lets a test wait for the first event.
class RunRecorder {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    zolta::BatchRunHandle handle()
    {
        return {
            .emit = [this](std::string const& name, nlohmann::ordered_json payload) -> zolta::Result<void> {
                std::lock_guard lock(m_mutex);
                m_events.push_back({ name, std::move(payload) });
                m_changed.notify_all();
                // The event is already recorded and announced at this point, so a refused event
                // still counts in wait_for_events, but the on_event action is skipped.
                if (m_refusal)
                    return zolta::fail(*m_refusal);
                // The action runs with m_mutex held: it must not call events(), entries() or
                // another method that locks, or the run's thread would wait for itself.
                if (m_on_event)
                    m_on_event();
                return {};
            },
            .queue_log =
                [this](zolta::WorkerState&, zolta::ActiveWorkflowOwner const& owner, zolta::QueueLogEntry entry) {
                    std::lock_guard lock(m_mutex);
                    // Owner and entry are appended under one lock, so owners()[i] belongs to
                    // entries()[i]. Nobody is notified, as wait_for_events counts events alone.
                    m_owners.push_back(owner);
                    m_entries.push_back(std::move(entry));
                },
        };
    }

    // Every emit fails with this text.
    void refuse_events(std::string text) { m_refusal = std::move(text); }
    // Runs after each recorded event, on the run's thread.
    void on_event(std::function<void()> action) { m_on_event = std::move(action); }

    bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = EVENT_PATIENCE)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> event_kinds() const
    {
        std::vector<std::string> kinds;
        // Works on the copy that events() took under the lock. A payload without a text "event"
        // member makes this throw.
        for (auto const& event : events())
            kinds.push_back(event.payload.at("event").get<std::string>());
        return kinds;
    }
    std::vector<zolta::QueueLogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    std::vector<zolta::ActiveWorkflowOwner> owners() const
    {
        std::lock_guard lock(m_mutex);
        return m_owners;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<zolta::QueueLogEntry> m_entries;
    std::vector<zolta::ActiveWorkflowOwner> m_owners;
    std::optional<std::string> m_refusal;
    std::function<void()> m_on_event;
};
