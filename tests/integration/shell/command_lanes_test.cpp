/*
 * Checks that the bridge keeps answering cheap commands while slow ones are under way. Two
 * fixtures put the application's command registry behind a bridge on a runtime of two threads. The
 * first binds the settings-rewriting commands to a handler that blocks until the test releases it,
 * and then gives the cheap commands a time limit. The second binds real handlers, feeds them
 * documents of megabytes and compares the order in which answers arrive. Answers come back through
 * callbacks that fulfil promises, and both fixtures drop the bridge before they shut the runtime
 * down.
 */
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "flows/flow_trust.h"
#include "json/record_codec.h"
#include "platform/bridge.h"
#include "platform/scripted_platform_services.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/command_table.h"
#include "shell/commands/command_domains.h"
#include "state/queue_records.h"
#include "state/sensitive_page_records.h"
#include "state/worker_state.h"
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
        // The names come from the command table, so a command added to the settings lane is tested
        // without a change here, as long as sample_args can fill its arguments.
        for (auto name : settings_lane_commands()) {
            bindings.bind(name, [this](CommandCall const&) -> CommandResult {
                std::shared_future<void> release;
                {
                    // Needs a hold_next before every call: a promise can be kept only once, so a
                    // second set_value on the same m_started would throw. The shared future is
                    // copied out so that the wait below does not hold the mutex.
                    std::lock_guard lock(m_mutex);
                    m_started.set_value();
                    release = m_release;
                }
                // If a failed assertion ends the test early, its promise is destroyed unkept,
                // which also makes this future ready. wait() returns then without throwing, so the
                // handler finishes and the shutdown is not held up.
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
        // The runtime is shut down here and not left to its own destructor. m_mutex, m_started and
        // m_release are declared after it and would be destroyed first, while a handler could
        // still be using them.
        m_bridge.reset();
        m_runtime.shutdown();
    }

    std::future<Result<platform::CommandAnswer>> invoke(std::string_view name, Json const& args)
    {
        // The callback shares ownership of the promise, so an answer that comes after the caller
        // has given up on the future still has somewhere to go.
        auto answer = std::make_shared<std::promise<Result<platform::CommandAnswer>>>();
        auto future = answer->get_future();
        m_bridge->invoke({}, std::string(name), nlohmann::ordered_json(args),
            [answer](Result<platform::CommandAnswer> result) { answer->set_value(std::move(result)); });
        return future;
    }

    // Arguments the row reads without refusing them.
    static Json sample_args(CommandRow const& row)
    {
        // Walks the argument specs of the row and puts in the plainest value of each required
        // kind. The handlers under test ignore the arguments; they only have to get past the
        // decoding in front of the handler.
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
                // A record has to decode as its own type, so an empty object would not do for each
                // of them. A settings command with a new record type fails by name here until a
                // sample is added.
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
            // Optional arguments are left out altogether. The switch has no default label, so a
            // compiler that checks switches over enums can point out a kind that is not handled.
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
        // Both halves are replaced under one lock, so a handler sees either the old pair or the
        // new one. The previous held call must have started before this, or it would signal the
        // new promise.
        m_release = release.get_future().share();
        m_started = {};
        return { std::move(release), m_started.get_future() };
    }

    // The order of these members matters: the handle and the bridge are built on the runtime and
    // the objects above them, and destruction runs in reverse.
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
        // Without this wait the cheap commands could be answered before the settings command had
        // begun, and the test would prove nothing.
        ASSERT_EQ(started.wait_for(EVENT_PATIENCE), std::future_status::ready);

        for (auto cheap : { "list_workflows", "get_platform" }) {
            auto answer = invoke(cheap, Json::object());
            // A late answer is recorded without leaving the loop body, so the held call is still
            // released below.
            EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(static_cast<long>(PROMPT_ANSWER_MS))),
                std::future_status::ready)
                << cheap << " waited for " << name;
        }
        // Waiting for the written answer after the release ends this round completely, so the next
        // hold_next finds no handler still under way.
        release.set_value();
        auto result = written.get();
        EXPECT_TRUE(result) << result.error();
    }
}

namespace {

// The application's own handlers of the commands that hash or read documents a user keeps large (approved flows,
// the worker's log, the store's cached details) behind the bridge, beside the cheap get_platform: the dispatcher,
// the table's lanes and the bridge's threads are the application's own.
class LargeDocumentLanesTest : public StateFixture {
protected:
    // Eight flows of 8 MiB make 64 MiB to hash for the first trust view, which gives the cheap
    // command time to overtake. Much smaller documents could finish first and make the order
    // meaningless.
    static constexpr std::size_t FLOW_BYTES = 8 * 1024 * 1024;
    static constexpr std::size_t APPROVED_FLOWS = 8;

    LargeDocumentLanesTest()
    {
        CommandBindings bindings;
        bind_trust_commands(bindings);
        bind_shell_commands(bindings);
        bind_account_commands(bindings);
        bind_store_commands(bindings);
        m_state = create_state();
        m_app.manage(m_state);
        m_bridge = std::make_unique<platform::Bridge>(MUST(build_command_registry(m_app, bindings)), m_platform,
            m_events, m_scope, m_runtime);
    }

    ~LargeDocumentLanesTest() override
    {
        m_bridge.reset();
        m_runtime.shutdown();
    }

    // A flow file of `bytes` whose text differs from every other's, and its digest.
    std::string write_large_flow(std::string const& flow_id, std::size_t bytes)
    {
        std::string text = fmt::format(R"({{"id":"{}","nodes":[],"title":")", flow_id);
        // The filler stops two bytes short and the closing quote and brace bring the text to
        // exactly `bytes`. The size must therefore exceed the opening part, or resize would cut
        // into the JSON.
        text.resize(bytes - 2, 'x');
        text += "\"}";
        write_text(m_state->user_flows_dir() / (flow_id + ".json"), text);
        return sha256_hex(text);
    }

    // The answer of `name` and whether get_platform, asked right after it, was answered first.
    std::pair<Result<platform::CommandAnswer>, bool> ask_beside_get_platform(std::string_view name, Json const& args)
    {
        // The counter gives each answer its place as it arrives: 1 for the first, 2 for the
        // second. If get_platform gets 1 and the slow command 2, the result is true. Places are
        // compared instead of times, so no limit has to suit the machine.
        auto order = std::make_shared<std::atomic<int>>(0);
        auto const ask = [&](std::string_view command, Json const& command_args) {
            auto answer = std::make_shared<std::promise<std::pair<Result<platform::CommandAnswer>, int>>>();
            auto future = answer->get_future();
            m_bridge->invoke({}, std::string(command), nlohmann::ordered_json(command_args),
                [answer, order](Result<platform::CommandAnswer> result) {
                    answer->set_value({ std::move(result), ++*order });
                });
            return future;
        };
        // The slow command goes first, so get_platform has to overtake it to win.
        auto slow = ask(name, args);
        auto cheap = ask("get_platform", Json::object());
        EXPECT_EQ(cheap.wait_for(EVENT_PATIENCE), std::future_status::ready);
        EXPECT_EQ(slow.wait_for(EVENT_PATIENCE), std::future_status::ready);
        auto [result, slow_place] = slow.get();
        auto const cheap_place = cheap.get().second;
        return { std::move(result), cheap_place < slow_place };
    }

    Runtime m_runtime { 2 };
    AppHandle m_app { m_runtime, {} };
    std::shared_ptr<WorkerState> m_state;
    platform::EventHub m_events;
    platform::AssetScope m_scope;
    platform::ScriptedPlatformServices m_platform;
    std::unique_ptr<platform::Bridge> m_bridge;
};

// Flattens the three possible outcomes to text: an error with a prefix, a JSON value written out,
// or JSON text that the command had ready. A failed command then fails the search for its expected
// text and shows its error.
std::string value_text(Result<platform::CommandAnswer> const& answer)
{
    if (!answer)
        return "error: " + answer.error();
    auto const* value = std::get_if<nlohmann::ordered_json>(&*answer);
    return value ? value->dump() : *std::get<platform::SharedJsonText>(*answer);
}

}

TEST_F(LargeDocumentLanesTest, GetPlatformIsAnsweredWhileACommandHashesOrReadsALargeDocument)
{
    // The first trust view of the application's life hashes every approved flow.
    TrustFile trust;
    // The stored hash is that of the file just written, so each entry matches its flow and the
    // trust view can report it as approved. The last index is 7, hence "approved-7" in the first
    // case.
    for (std::size_t index = 0; index < APPROVED_FLOWS; ++index) {
        auto const flow_id = fmt::format("approved-{}", index);
        trust.flows.emplace(flow_id,
            TrustEntry { .state = std::string(flow_trust::STATE_APPROVED),
                .source = "import",
                .hash = write_large_flow(flow_id, FLOW_BYTES),
                .approved_at = "2026-01-01T00:00:00+00:00",
                .first_run_done = false });
    }
    ASSERT_TRUE(flow_trust::write_trust_atomic(m_state->flow_trust_path(), trust));
    auto const large_hash = write_large_flow("large", 2 * FLOW_BYTES);
    write_text(m_state->app_data_dir() / "logs" / "worker.log", std::string(FLOW_BYTES, 'w') + "\nlast line\n");
    write_text(m_state->store_manifest_path().parent_path() / "store-cache" / "flows" / "large.json",
        fmt::format(R"({{"slug":"large","name":"Large","description":"{}","category":"c","updated_at":"2026","versions":[]}})",
            std::string(FLOW_BYTES / 4, 'd')));

    // The arguments are functions so that they are built when their case runs; the review code has
    // to be issued at that point. get_flow_trust stays first because it is the first trust view
    // that has to hash every approved flow.
    struct Case {
        std::string_view name;
        std::function<Json()> args;
        std::string_view answered;
    } const cases[] = {
        { "get_flow_trust", [] { return Json::object(); }, R"("approved-7":{"state":"approved")" },
        { "approve_flow", [&] { return Json { { "flowId", "large" }, { "expectedHash", large_hash } }; },
            R"("state":"approved")" },
        { "note_flow_saved_by_agent", [] { return Json { { "flowId", "large" }, { "overwrite", false } }; }, "false" },
        { "issue_flow_review_code", [&] { return Json { { "flowId", "large" }, { "expectedHash", large_hash } }; },
            "\"" },
        { "approve_flow_with_code",
            [&] {
                // A code of its own, issued as the review dialog issues it.
                auto const text = value_text(
                    ask_beside_get_platform("issue_flow_review_code", { { "flowId", "large" }, { "expectedHash", large_hash } })
                        .first);
                // The code arrives as a JSON string with its quotes, so the first and last
                // characters are cut off: a six-character text "ABCD" with quotes gives the four
                // characters between them.
                return Json { { "flowId", "large" }, { "code", text.substr(1, text.size() - 2) } };
            },
            R"("state":"approved")" },
        { "get_feedback_context", [] { return Json::object(); }, "last line" },
        { "store_cached_flow", [] { return Json { { "slug", "large" } }; }, R"("slug":"large")" },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.name);
        auto [answer, cheap_first] = ask_beside_get_platform(tried.name, tried.args());
        // The answer is cut to 300 characters in the message because some of these replies may
        // carry megabytes of text.
        EXPECT_NE(value_text(answer).find(tried.answered), std::string::npos) << value_text(answer).substr(0, 300);
        EXPECT_TRUE(cheap_first) << "get_platform waited for " << tried.name;
    }
}
