/*
 * Runs commands by name against the queue fixture's state and keeps the events they send. SetUp
 * builds the state, binds the queue commands and connects a shell callback that appends each event
 * to a list; call() then finds a command's row and handler and dispatches it. The callback and the
 * readers of that list share one mutex.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "support/command_answers.h"
#include "support/queue_fixture.h"

// Commands as the web UI reaches them through the dispatcher, over the queue fixture's central state, with
// every event they send recorded. The queue commands are bound; a test binds further domains it needs.
class QueueCommandsFixture : public QueueFixture {
protected:
    void SetUp() override
    {
        // The base makes `state`, which manage() below hands to the application, so it has to run
        // first.
        QueueFixture::SetUp();
        zolta::shell::bind_queue_commands(m_bindings);
        m_app.manage(state);
        m_app.connect_shell({ .emit = [this](std::string event, nlohmann::ordered_json payload) {
                                 std::lock_guard lock(m_mutex);
                                 m_events.push_back({ std::move(event), std::move(payload) });
                             },
            .allow_asset_directory = {} });
    }

    void TearDown() override
    {
        // The callback captures this fixture, and the event list and mutex are destroyed before
        // m_app, so it is taken out while they still exist.
        m_app.connect_shell({});
        m_runtime.shutdown();
    }

    zolta::shell::CommandBindings& bindings() { return m_bindings; }

    zolta::Result<nlohmann::ordered_json> call(std::string_view name, nlohmann::json const& args = nlohmann::json::object())
    {
        auto const* row = zolta::shell::find_command(name);
        if (!row)
            return zolta::fail("no row for {}", name);
        // A name with a row but no handler falls through to "not bound", which tells a forgotten
        // bind call from a misspelt name.
        for (auto const& [bound, handler] : m_bindings.entries()) {
            if (bound == name)
                return answer_value(zolta::shell::dispatch_command(*row, handler, m_app, args));
        }
        return zolta::fail("not bound: {}", name);
    }

    nlohmann::ordered_json must_call(std::string_view name, nlohmann::json const& args = nlohmann::json::object())
    {
        // A failure is recorded without ending the test, which goes on with a null value.
        auto answer = call(name, args);
        EXPECT_TRUE(answer) << name << ": " << answer.error();
        return answer ? *answer : nlohmann::ordered_json();
    }

    std::vector<std::string> event_names()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> names;
        for (auto const& event : m_events)
            names.push_back(event.first);
        return names;
    }

    nlohmann::ordered_json last_payload()
    {
        std::lock_guard lock(m_mutex);
        // Null when no event has been recorded since the start or the last clear_events().
        return m_events.empty() ? nlohmann::ordered_json() : m_events.back().second;
    }

    void clear_events()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    zolta::Runtime m_runtime { 1 };
    zolta::shell::AppHandle m_app { m_runtime, {} };
    zolta::shell::CommandBindings m_bindings;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> m_events;
};
