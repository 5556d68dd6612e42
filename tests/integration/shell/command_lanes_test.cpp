#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "json/record_codec.h"
#include "platform/bridge.h"
#include "platform/scripted_platform_services.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/command_table.h"
#include "state/queue_records.h"
#include "state/sensitive_page_records.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace zolta::shell;
using Json = nlohmann::json;

namespace {

// The application's command registry over the command table behind the bridge, with every command that rewrites
// the settings file bound to a handler that holds its call until the test lets it go, as a long write would: the
// dispatcher, the table's lanes and the bridge's threads are the application's own.
class CommandLanesTest : public StateFixture {
protected:
    CommandLanesTest()
    {
        CommandBindings bindings;
        for (auto name : settings_lane_commands()) {
            bindings.bind(name, [this](CommandCall const&) -> CommandResult {
                std::shared_future<void> release;
                {
                    std::lock_guard lock(m_mutex);
                    m_started.set_value();
                    release = m_release;
                }
                release.wait();
                return nlohmann::ordered_json(nullptr);
            });
        }
        bindings.bind("list_workflows", [](CommandCall const&) -> CommandResult { return nlohmann::ordered_json::array(); });
        m_app.manage(create_state());
        m_bridge = std::make_unique<platform::Bridge>(MUST(build_command_registry(m_app, bindings)), m_platform,
            m_events, m_scope, m_runtime);
    }

    ~CommandLanesTest() override
    {
        m_bridge.reset();
        m_runtime.shutdown();
    }

    std::future<Result<platform::CommandAnswer>> invoke(std::string_view name, Json const& args)
    {
        auto answer = std::make_shared<std::promise<Result<platform::CommandAnswer>>>();
        auto future = answer->get_future();
        m_bridge->invoke({}, std::string(name), nlohmann::ordered_json(args),
            [answer](Result<platform::CommandAnswer> result) { answer->set_value(std::move(result)); });
        return future;
    }

    // Arguments the row reads without refusing them.
    static Json sample_args(CommandRow const& row)
    {
        Json args = Json::object();
        for (auto const& spec : row.args()) {
            std::string key(spec.key);
            switch (spec.kind) {
            case ArgKind::Text:
                args[key] = "sample";
                break;
            case ArgKind::Path:
                args[key] = "/sample";
                break;
            case ArgKind::Boolean:
                args[key] = true;
                break;
            case ArgKind::UnsignedNumber:
                args[key] = 0;
                break;
            case ArgKind::JsonValue:
                args[key] = Json::object();
                break;
            case ArgKind::TextList:
                args[key] = Json::array();
                break;
            case ArgKind::Record:
                if (spec.record_name == SaveQueueTaskRequest::json_name) {
                    SaveQueueTaskRequest request;
                    request.workflow_id = "w";
                    request.input_text = "x";
                    args[key] = json::to_json_value(request);
                } else if (spec.record_name == SensitivePageGuard::json_name)
                    args[key] = json::to_json_value(SensitivePageGuard {});
                else
                    ADD_FAILURE() << "no sample of record " << spec.record_name << " for " << row.name;
                break;
            case ArgKind::OptionalText:
            case ArgKind::OptionalBoolean:
            case ArgKind::OptionalJsonValue:
            case ArgKind::OptionalPath:
                break;
            }
        }
        return args;
    }

    // Holds the next settings call until the promise it hands back is kept; the future is ready once it runs.
    std::pair<std::promise<void>, std::future<void>> hold_next()
    {
        std::lock_guard lock(m_mutex);
        std::promise<void> release;
        m_release = release.get_future().share();
        m_started = {};
        return { std::move(release), m_started.get_future() };
    }

    Runtime m_runtime { 2 };
    AppHandle m_app { m_runtime, {} };
    platform::EventHub m_events;
    platform::AssetScope m_scope;
    platform::ScriptedPlatformServices m_platform;
    std::unique_ptr<platform::Bridge> m_bridge;
    std::mutex m_mutex;
    std::promise<void> m_started;
    std::shared_future<void> m_release;
};

}

TEST_F(CommandLanesTest, ACheapCommandIsAnsweredWhileAnyCommandThatRewritesTheSettingsIsUnderWay)
{
    for (auto name : settings_lane_commands()) {
        SCOPED_TRACE(name);
        auto const* row = find_command(name);
        ASSERT_TRUE(row);
        auto [release, started] = hold_next();
        auto written = invoke(name, sample_args(*row));
        ASSERT_EQ(started.wait_for(EVENT_PATIENCE), std::future_status::ready);

        for (auto cheap : { "list_workflows", "get_platform" }) {
            auto answer = invoke(cheap, Json::object());
            EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(static_cast<long>(PROMPT_ANSWER_MS))),
                std::future_status::ready)
                << cheap << " waited for " << name;
        }
        release.set_value();
        auto result = written.get();
        EXPECT_TRUE(result) << result.error();
    }
}
