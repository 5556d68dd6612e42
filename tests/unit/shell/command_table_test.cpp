/*
 * Checks that the command table, the bindings and the bridge agree on each command's name, mode,
 * arguments and injected state. Plain tests read the table or parse arguments directly; fixture
 * tests bind the handlers, build a registry and send calls through a Bridge, waiting for each
 * answer. Helpers derive valid and wrong values from an argument's kind, so sweeps over the table
 * take in new rows by themselves. A call is checked for its name, then its arguments, then the
 * managed state, and only then reaches its handler, so tests of handlers that use state call
 * register_state first.
 */
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "json/record.h"
#include "platform/bridge.h"
#include "platform/scripted_platform_services.h"
#include "profiles/extension_preview.h"
#include "rest_api/rest_api_state.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "state/queue_records.h"
#include "state/sensitive_page_records.h"
#include "state/workflow_records.h"
#include "support/command_answers.h"
#include "support/state_fixture.h"
#include "state/policy_consent.h"
#include "worker/run_records.h"

using namespace zolta::shell;
using Json = nlohmann::json;
using zolta::ExtensionPreview;
using zolta::fail;
using zolta::MultiProfileBatchRunRequest;
using zolta::Result;
using zolta::Runtime;
using zolta::SaveQueueTaskRequest;
using zolta::SaveWorkflowRequest;
using zolta::SensitivePageGuard;
using zolta::WhiskBatchRunRequest;
using zolta::WhiskRunRequest;

namespace {

// A login item that only remembers what it was told.
class FakeLoginItem final : public LoginItem {
public:
    Result<bool> is_enabled() override { return m_enabled; }
    Result<void> enable() override
    {
        m_enabled = true;
        return {};
    }
    Result<void> disable() override
    {
        m_enabled = false;
        return {};
    }

private:
    bool m_enabled { false };
};

// Writing a default T through its own JSON form keeps the sample in step with the record: a field
// added to T appears here without a change to the tests.
template<typename T>
Json sample_record()
{
    return Json(zolta::json::to_json_value(T {}));
}

// A value each record argument accepts: the record's own JSON form of its default value.
Json sample_record_named(std::string_view name)
{
    // Built once, on the first call. The keys are the same json_name texts that an ArgSpec carries
    // in record_name.
    static std::map<std::string_view, Json> const samples {
        { SaveQueueTaskRequest::json_name, sample_record<SaveQueueTaskRequest>() },
        { SaveWorkflowRequest::json_name, sample_record<SaveWorkflowRequest>() },
        { SensitivePageGuard::json_name, sample_record<SensitivePageGuard>() },
        { ExtensionPreview::json_name, sample_record<ExtensionPreview>() },
        { WhiskRunRequest::json_name, sample_record<WhiskRunRequest>() },
        { WhiskBatchRunRequest::json_name, sample_record<WhiskBatchRunRequest>() },
        { MultiProfileBatchRunRequest::json_name, sample_record<MultiProfileBatchRunRequest>() },
    };
    auto found = samples.find(name);
    // A record type without a sample fails the test by name, and the empty object lets the sweep
    // go on to the remaining commands.
    if (found == samples.end()) {
        ADD_FAILURE() << "no sample for record " << name;
        return Json::object();
    }
    return found->second;
}

// Optional kinds get a real value too, so the sweeps also cover the reading of optional arguments
// that are present. Paths share the plain text value, which holds no NUL byte and so passes the
// path reader.
Json valid_value(ArgSpec const& spec)
{
    // There is no default label, which lets the compiler warn when a new kind has no case. The
    // return after the switch serves only values outside the enumerators.
    switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
    case ArgKind::Path:
    case ArgKind::OptionalPath:
        return "zolta-test-value";
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean:
        return false;
    case ArgKind::UnsignedNumber:
        return 0;
    case ArgKind::JsonValue:
    case ArgKind::OptionalJsonValue:
        return Json::object();
    case ArgKind::TextList:
        return Json::array({ "a" });
    case ArgKind::Record:
        return sample_record_named(spec.record_name);
    }
    return nullptr;
}

// Fills in every argument the row declares. A test that then spoils or erases one key knows that
// any argument error must be about that key.
Json valid_args(CommandRow const& row)
{
    Json args = Json::object();
    for (auto const& spec : row.args())
        args[std::string(spec.key)] = valid_value(spec);
    return args;
}

// A value of the wrong JSON type for the kind, with the reader's description of the mismatch.
std::optional<std::pair<Json, std::string>> wrong_value(ArgSpec const& spec)
{
    switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
    case ArgKind::Path:
    case ArgKind::OptionalPath:
        return std::pair { Json(5), std::string("invalid type: integer `5`, expected a string") };
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean:
        return std::pair { Json("true"), std::string("invalid type: string \"true\", expected a boolean") };
    case ArgKind::UnsignedNumber:
        // -1 is an integer but lies outside the unsigned range, so the reader speaks of an invalid
        // value and not of an invalid type.
        return std::pair { Json(-1), std::string("invalid value: integer `-1`, expected u64") };
    case ArgKind::JsonValue:
    case ArgKind::OptionalJsonValue:
        // Any JSON is acceptable for these kinds, so there is no wrong type to offer and the
        // caller skips the argument.
        return std::nullopt;
    case ArgKind::TextList:
        // The list itself is right and its element is wrong, so the expected text describes the
        // element.
        return std::pair { Json::array({ 5 }), std::string("invalid type: integer `5`, expected a string") };
    case ArgKind::Record:
        return std::pair { Json(5),
            fmt::format("invalid type: integer `5`, expected struct {}", spec.record_name) };
    }
    return std::nullopt;
}

// A kind counts as required unless it is listed here, so a new optional kind has to be added.
// Required does not mean non-null: JsonValue is required and still takes null.
bool is_required(ArgKind kind)
{
    return kind != ArgKind::OptionalText && kind != ArgKind::OptionalBoolean && kind != ArgKind::OptionalJsonValue
        && kind != ArgKind::OptionalPath;
}

// Builds the prefix that argument errors share, so that each test has to state only the reason
// that follows it.
std::string invalid_args(CommandRow const& row, ArgSpec const& spec, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", spec.key, row.name, reason);
}

// Tells a refusal made ahead of the handler from the handler's own error by how the text begins.
// The sweeps run handlers on made-up values, so errors from the handlers themselves are expected
// and do not count. A handler whose error began with one of these three prefixes would be taken
// for a refusal.
bool refused_before_running(Result<Json> const& result)
{
    return !result
        && (result.error().starts_with("invalid args") || result.error().starts_with("state not managed")
            || result.error().starts_with("Command "));
}

// Sets up the real bindings and bridge over scripted platform services, with program starts
// recorded and the login item faked. The states are left out of the constructor so that a test can
// also see how commands answer before they are registered.
class CommandTableTest : public StateFixture {
protected:
    CommandTableTest()
    {
        // The registry is built from the bindings, so they have to be filled before
        // build_command_registry runs.
        bind_all_commands(m_bindings);
        auto registry = build_command_registry(m_app, m_bindings);
        if (!registry) {
            // Fatal assertions cannot be used in a constructor, hence a recorded failure followed
            // by a plain return.
            ADD_FAILURE() << registry.error();
            return;
        }
        m_bridge = std::make_unique<zolta::platform::Bridge>(std::move(*registry), m_platform, m_events, m_scope, m_runtime);
    }

    ~CommandTableTest() override
    {
        // The bridge was given the runtime and other members, so it goes first. The explicit
        // shutdown then ends the runtime's work while the remaining members still exist; m_runtime
        // is declared first and would otherwise be destroyed last, after everything its tasks
        // might use.
        m_bridge.reset();
        m_runtime.shutdown();
    }

    // Until both states are managed, a command that has one of them injected is refused with
    // "state not managed".
    void register_state()
    {
        m_app.manage(create_state());
        m_app.manage(zolta::rest_api::RestApiState::create());
    }

    // Turns the bridge's callback into a blocking call that serves both command modes. The
    // callback writes to a promise on this frame, so get() must stay here: it keeps the frame
    // alive until the answer has been set. A command that never answers hangs the test.
    Result<Json> call(std::string const& name, Json args)
    {
        std::promise<Result<Json>> answer;
        auto future = answer.get_future();
        m_bridge->invoke({}, name, std::move(args), [&answer](Result<zolta::platform::CommandAnswer> result) { answer.set_value(generic_answer(std::move(result))); });
        return future.get();
    }

    // Members are initialised in the order they are declared, and m_app's initialiser uses both
    // m_runtime and m_login_item, so these have to stay above it.
    Runtime m_runtime { 2 };
    // Shared with m_app, so that a test can compare what a command answers with what the login
    // item was really told.
    std::shared_ptr<FakeLoginItem> m_login_item = std::make_shared<FakeLoginItem>();
    // Each command line the app wants to start ends up here, and no program is launched.
    std::vector<std::vector<std::string>> m_started;
    AppHandle m_app { m_runtime,
        { .login_item = m_login_item,
            .start_program = [this](std::vector<std::string> const& argv) -> Result<void> {
                m_started.push_back(argv);
                return {};
            } } };
    CommandBindings m_bindings;
    zolta::platform::EventHub m_events;
    zolta::platform::AssetScope m_scope;
    zolta::platform::ScriptedPlatformServices m_platform;
    std::unique_ptr<zolta::platform::Bridge> m_bridge;
};

}

TEST(CommandTable, HoldsEveryCommandOnceWithTheContractsCounts)
{
    auto table = command_table();
    EXPECT_TRUE(check_command_table(table));
    auto counts = count_commands(table);
    // The two modes add up: 90 + 48 = 138. Adding a command, removing one or moving it to the
    // other mode means changing these numbers too.
    EXPECT_EQ(counts.total, 138u);
    EXPECT_EQ(counts.sync, 90u);
    EXPECT_EQ(counts.async, 48u);

    std::set<std::string_view> names;
    for (auto const& row : table)
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
}

TEST(CommandTable, TheFilesAndSettingsLanesTakeSynchronousCommandsOfTheTableEachOnce)
{
    // A name that is not a synchronous command of the table would run on its lane never, or wrongly; one listed for
    // both lanes would run on one of them only.
    struct Lane {
        std::span<std::string_view const> names;
        zolta::platform::SyncLane lane;
    } const lanes[] = {
        { file_lane_commands(), zolta::platform::SyncLane::Files },
        { settings_lane_commands(), zolta::platform::SyncLane::Settings },
    };
    // One set serves both lanes, so a name that stands in both lists is caught just like one
    // repeated within a list.
    std::set<std::string_view> listed;
    for (auto const& [names, lane] : lanes) {
        for (auto name : names) {
            auto const* row = find_command(name);
            ASSERT_TRUE(row) << name;
            EXPECT_EQ(row->mode, CommandMode::Sync) << name;
            EXPECT_EQ(sync_lane_of(name), lane) << name;
            EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice";
        }
    }
}

TEST(CommandTable, CheckRefusesRepeatedNamesAndKeys)
{
    // The two rows differ in mode and are still refused: a call carries only the name, so the mode
    // cannot tell them apart.
    CommandRow const repeated_name[] = {
        { "get_platform", CommandMode::Sync, {}, {} },
        { "get_platform", CommandMode::Async, {}, {} },
    };
    EXPECT_EQ(check_command_table(repeated_name).error(), "Command get_platform appears twice in the table");

    // Keys have to be unique within one command; different commands may use the same key.
    CommandRow const repeated_key[] = {
        { "approve_flow", CommandMode::Sync, { { "flowId", ArgKind::Text }, { "flowId", ArgKind::Text } }, {} },
    };
    EXPECT_EQ(check_command_table(repeated_key).error(), "Command approve_flow reads argument `flowId` twice");
}

// The position of each argument is checked along with its key and kind, because the order of the
// row decides which of several bad arguments is reported.
TEST(CommandTable, KeepsTheContractsModesAndArgumentOrder)
{
    struct Case {
        std::string_view name;
        CommandMode mode;
        std::vector<std::pair<std::string_view, ArgKind>> args;
        std::vector<Injected> injected;
    };
    std::vector<Case> const cases {
        { "run_workflow_json", CommandMode::Async,
            { { "flowJson", ArgKind::JsonValue }, { "runId", ArgKind::Text }, { "inputVars", ArgKind::OptionalJsonValue },
                { "profileId", ArgKind::OptionalText }, { "headlessOverride", ArgKind::OptionalBoolean },
                { "keepTab", ArgKind::OptionalBoolean } },
            { Injected::App, Injected::State } },
        { "save_flow_meta", CommandMode::Async,
            { { "flowId", ArgKind::Text }, { "title", ArgKind::OptionalText }, { "description", ArgKind::OptionalText },
                { "tags", ArgKind::TextList }, { "coverImage", ArgKind::OptionalText } },
            { Injected::State } },
        { "move_queue_task", CommandMode::Sync, { { "id", ArgKind::Text }, { "newIndex", ArgKind::UnsignedNumber } },
            { Injected::App, Injected::State } },
        { "get_rest_api_info", CommandMode::Sync, {}, { Injected::ApiState, Injected::WorkerState } },
        { "set_api_enabled", CommandMode::Async, { { "enabled", ArgKind::Boolean } }, { Injected::App } },
        { "mark_notifications_read", CommandMode::Async, { { "ids", ArgKind::TextList }, { "all", ArgKind::Boolean } },
            {} },
        { "extension_install", CommandMode::Sync, { { "profileId", ArgKind::Text }, { "preview", ArgKind::Record } },
            { Injected::State } },
        { "open_folder_path", CommandMode::Sync, { { "path", ArgKind::Path } }, {} },
        { "export_workflow", CommandMode::Sync, { { "id", ArgKind::Text }, { "path", ArgKind::Path } },
            { Injected::State } },
        { "set_output_dir", CommandMode::Sync, { { "outputDir", ArgKind::OptionalPath } },
            { Injected::App, Injected::State } },
    };
    for (auto const& expected : cases) {
        auto const* row = find_command(expected.name);
        ASSERT_NE(row, nullptr) << expected.name;
        EXPECT_EQ(row->mode, expected.mode) << expected.name;
        // Has to be fatal, since the loop below indexes the row's arguments up to the expected
        // size.
        ASSERT_EQ(row->args().size(), expected.args.size()) << expected.name;
        for (std::size_t index = 0; index < expected.args.size(); ++index) {
            EXPECT_EQ(row->args()[index].key, expected.args[index].first) << expected.name;
            EXPECT_EQ(row->args()[index].kind, expected.args[index].second) << expected.name;
        }
        // Copied into a vector so that the two sequences can be compared, order included.
        EXPECT_EQ(std::vector<Injected>(row->injected().begin(), row->injected().end()), expected.injected)
            << expected.name;
    }
    // ArgKind::Record does not say which record is meant; record_name does, and it is also the
    // name that appears in the mismatch text.
    EXPECT_EQ(find_command("extension_install")->arg("preview")->record_name, "ExtensionPreview");
}

TEST_F(CommandTableTest, RegistersEveryCommandInItsMode)
{
    // A second registry is built here because the fixture moved its own into the bridge. Equal
    // sizes, together with each row being found, mean that it holds the table's commands and no
    // others.
    auto registry = build_command_registry(m_app, m_bindings);
    ASSERT_TRUE(registry) << registry.error();
    EXPECT_EQ(registry->size(), command_table().size());
    for (auto const& row : command_table()) {
        auto const* spec = registry->find(row.name);
        ASSERT_NE(spec, nullptr) << row.name;
        EXPECT_EQ(spec->mode, row.mode) << row.name;
    }
}

TEST_F(CommandTableTest, AcceptsEveryNameExactlyAsWrittenAndNoOtherForm)
{
    // Without the states, commands that have them injected would be refused and the check below
    // would fail for them.
    register_state();
    for (auto const& row : command_table()) {
        std::string name(row.name);
        auto accepted = call(name, valid_args(row));
        EXPECT_FALSE(refused_before_running(accepted)) << name << ": " << accepted.error();

        // Each name gets four near misses. For get_platform they are "Get_platform", "get_platform
        // " and " get_platform" with a space at one end, and "get_platfor". All must be unknown,
        // so the lookup neither folds case, trims, nor completes a name.
        std::string upper = name;
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        for (auto const& other : { upper, name + " ", " " + name, name.substr(0, name.size() - 1) }) {
            auto refused = call(other, valid_args(row));
            ASSERT_FALSE(refused) << other;
            EXPECT_EQ(refused.error(), "Command " + other + " not found");
        }
    }
    // The two spaces are right: the empty name stands between them.
    EXPECT_EQ(call("", Json::object()).error(), "Command  not found");
}

TEST_F(CommandTableTest, RefusesAWrongTypeWithTheReadersTextAndNeverConverts)
{
    register_state();
    // Counts the cases really tried, so that a sweep which skipped every argument cannot pass.
    std::size_t checked = 0;
    for (auto const& row : command_table()) {
        for (auto const& spec : row.args()) {
            auto wrong = wrong_value(spec);
            if (!wrong)
                continue;
            // Built anew for each argument, so that the wrong value of the previous round does not
            // remain.
            auto args = valid_args(row);
            args[std::string(spec.key)] = wrong->first;
            auto refused = call(std::string(row.name), args);
            ASSERT_FALSE(refused) << row.name << " " << spec.key;
            EXPECT_EQ(refused.error(), invalid_args(row, spec, wrong->second));
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);

    // These two texts are written out in full, so that the wording does not rest on the helper
    // alone.
    EXPECT_EQ(call("approve_flow", { { "flowId", 5 }, { "expectedHash", "h" } }).error(),
        "invalid args `flowId` for command `approve_flow`: invalid type: integer `5`, expected a string");
    // A fractional index is refused, not rounded to 1 or 2.
    EXPECT_EQ(call("move_queue_task", { { "id", "a" }, { "newIndex", 1.5 } }).error(),
        "invalid args `newIndex` for command `move_queue_task`: invalid type: floating point `1.5`, expected u64");
}

TEST_F(CommandTableTest, NamesTheMissingRequiredKey)
{
    register_state();
    for (auto const& row : command_table()) {
        for (auto const& spec : row.args()) {
            // Leaving out an optional argument is no error, so there is nothing to expect for it.
            if (!is_required(spec.kind))
                continue;
            auto args = valid_args(row);
            args.erase(std::string(spec.key));
            auto refused = call(std::string(row.name), args);
            ASSERT_FALSE(refused) << row.name << " " << spec.key;
            // The reason names the command and the key again after the shared prefix, so both
            // appear twice in the full text.
            EXPECT_EQ(refused.error(),
                invalid_args(row, spec, fmt::format("command {} missing required key {}", row.name, spec.key)));
        }
    }
    EXPECT_EQ(call("approve_flow", Json::object()).error(),
        "invalid args `flowId` for command `approve_flow`: command approve_flow missing required key flowId");
}

TEST_F(CommandTableTest, TakesNullOnlyWhereTheKindAllowsIt)
{
    register_state();
    for (auto const& row : command_table()) {
        for (auto const& spec : row.args()) {
            auto args = valid_args(row);
            args[std::string(spec.key)] = nullptr;
            auto result = call(std::string(row.name), args);
            // For the optional kinds null means that no value was given. JsonValue is the one
            // required kind that takes it, because null is itself a JSON value.
            bool takes_null = !is_required(spec.kind) || spec.kind == ArgKind::JsonValue;
            if (takes_null) {
                EXPECT_FALSE(refused_before_running(result)) << row.name << " " << spec.key << ": " << result.error();
            } else {
                ASSERT_FALSE(result) << row.name << " " << spec.key;
                // Only the beginning is compared, since the words after "expected " depend on the
                // kind.
                EXPECT_TRUE(result.error().starts_with(invalid_args(row, spec, "invalid type: null, expected ")))
                    << result.error();
            }
        }
    }
}

// Every argument that names a file or a folder is read as a path, so that one the system would read only up to a
// NUL byte is refused before any handler runs: never used cut short while the whole is answered, never kept.
TEST_F(CommandTableTest, RefusesAPathHoldingANulByteBeforeAnyHandlerRuns)
{
    register_state();
    // The length is given because the literal would otherwise end at its NUL byte: 24 characters
    // before it, the NUL itself and 5 after it make 30.
    std::string const with_nul("/tmp/zolta-nul-test.json\0.evil", 30);
    std::set<std::string_view> commands;
    for (auto const& row : command_table()) {
        for (auto const& spec : row.args()) {
            bool const names_a_path = spec.key == "path" || spec.key.ends_with("Path") || spec.key.ends_with("Dir");
            bool const read_as_path = spec.kind == ArgKind::Path || spec.kind == ArgKind::OptionalPath;
            // Spelling and kind must agree in both directions. An argument named like a path but
            // read as text fails here, and so does one read as a path under another kind of name.
            EXPECT_EQ(read_as_path, names_a_path) << row.name << " " << spec.key;
            if (!read_as_path)
                continue;
            commands.insert(row.name);
            auto args = valid_args(row);
            args[std::string(spec.key)] = with_nul;
            auto refused = call(std::string(row.name), args);
            ASSERT_FALSE(refused) << row.name << " " << spec.key;
            EXPECT_EQ(refused.error(), invalid_args(row, spec, zolta::PATH_HOLDS_NUL));
        }
    }
    // The loop passes over a command that no longer has a path argument, so the commands it found
    // are compared with a fixed list as well.
    EXPECT_EQ(commands,
        (std::set<std::string_view> { "add_allowed_folder", "remove_allowed_folder", "set_output_dir", "open_output_file",
            "load_prompts_from_txt", "open_folder_path", "import_flow_file", "export_flow_file", "import_workflow",
            "export_workflow", "set_profile_dir", "set_profiles_base_dir", "extension_preview_file",
            "read_feedback_screenshot", "store_restore_backup" }));
    // This is the name left when the text is cut at the NUL byte, so a file here would mean that a
    // handler had run with the shortened path.
    EXPECT_FALSE(std::filesystem::exists("/tmp/zolta-nul-test.json"));
}

TEST_F(CommandTableTest, ReportsOnlyTheFirstBadArgumentAndIgnoresUnknownMembers)
{
    register_state();
    // The id is missing and the path has the wrong type, but id comes first in the row and is the
    // only one reported.
    EXPECT_EQ(call("export_workflow", { { "path", 1 } }).error(),
        "invalid args `id` for command `export_workflow`: command export_workflow missing required key id");
    // get_platform declares no arguments, so neither member is examined, not even flowId, which is
    // text in other commands.
    EXPECT_EQ(call("get_platform", { { "unused", 1 }, { "flowId", 5 } }), Json("linux"));
}

// Runs without register_state on purpose. A command that needs no managed state must work all the
// same.
TEST_F(CommandTableTest, StateCommandsWaitForTheirRegistration)
{
    for (auto const& row : command_table()) {
        auto result = call(std::string(row.name), valid_args(row));
        // The error names the first injected entry other than App, because the app handle is there
        // from the start. For get_rest_api_info, which lists ApiState before WorkerState, that is
        // ApiState.
        std::optional<Injected> needed;
        for (auto injected : row.injected()) {
            if (injected != Injected::App) {
                needed = injected;
                break;
            }
        }
        if (needed) {
            ASSERT_FALSE(result) << row.name;
            EXPECT_EQ(result.error(),
                fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before "
                            "using this command",
                    injected_key(*needed), row.name));
        } else {
            EXPECT_FALSE(refused_before_running(result)) << row.name << ": " << result.error();
        }
    }
    // Arguments are read before the state is looked for.
    EXPECT_TRUE(call("approve_flow", Json::object()).error().starts_with("invalid args `flowId`"));
}

// Arguments are read first (NamesTheMissingRequiredKey covers every row); a command no domain binds yet then
// answers that it is not implemented.
TEST_F(CommandTableTest, UnboundCommandsAnswerNotImplemented)
{
    register_state();
    // The views point at names held by m_bindings, which outlives this set.
    std::set<std::string_view> bound;
    for (auto const& [name, handler] : m_bindings.entries())
        bound.insert(name);

    std::size_t unbound = 0;
    for (auto const& row : command_table()) {
        if (bound.contains(row.name))
            continue;
        ++unbound;
        EXPECT_EQ(call(std::string(row.name), valid_args(row)).error(), fmt::format("not implemented yet: {}", row.name));
    }
    // With every command bound the loop has checked nothing, and the skip reports that instead of
    // a pass.
    if (unbound == 0)
        GTEST_SKIP() << "every command is bound";
}

TEST_F(CommandTableTest, BuiltShellCommandsAnswer)
{
    register_state();
    EXPECT_EQ(call("get_platform", Json::object()), Json("linux"));
    EXPECT_FALSE(call("get_build_arch", Json::object())->get<std::string>().empty());

    // A command that has nothing to return answers with JSON null. Each change is then checked
    // twice, through the matching command and on the login item itself, so a setter that kept the
    // value to itself would be noticed.
    EXPECT_EQ(call("set_auto_start_enabled", { { "enabled", true } }), Json(nullptr));
    EXPECT_EQ(call("get_auto_start_enabled", Json::object()), Json(true));
    EXPECT_EQ(m_login_item->is_enabled(), true);
    EXPECT_EQ(call("set_auto_start_enabled", { { "enabled", false } }), Json(nullptr));
    EXPECT_EQ(call("get_auto_start_enabled", Json::object()), Json(false));
    EXPECT_EQ(m_login_item->is_enabled(), false);

    auto status = call("get_policy_consent_status", Json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["accepted"], false);
    EXPECT_EQ((*status)["currentVersion"], std::string(zolta::CURRENT_POLICY_VERSION));
    // A fresh state holds no consent; recording the current version is what turns accepted from
    // false to true.
    auto recorded = call("record_policy_consent", { { "version", std::string(zolta::CURRENT_POLICY_VERSION) } });
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ((*recorded)["accepted"], true);
    EXPECT_TRUE((*recorded)["deviceId"].is_string());
}

TEST_F(CommandTableTest, BuiltStateAndWorkerCommandsReachTheShellServices)
{
    register_state();
    std::vector<std::filesystem::path> granted;
    m_app.connect_shell({ .emit = {}, .allow_asset_directory = [&](std::filesystem::path const& folder) -> Result<void> {
                             granted.push_back(folder);
                             return {};
                         } });

    // A null folder is valid for this optional path. The folder granted to the interface must then
    // be the one the state resolves to, which is why the grant is compared with
    // library_root_dir().
    auto settings = call("set_output_dir", { { "outputDir", nullptr } });
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_TRUE((*settings)["effectiveOutputDir"].is_string());
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0], m_app.worker_state()->library_root_dir());

    write_text(temp / "notes.txt", "hello");
    EXPECT_EQ(call("open_output_file", { { "path", (temp / "notes.txt").string() } }), Json(true));
    ASSERT_EQ(m_started.size(), 1u);
    // The command passes on the canonical path, so the expected path is resolved as well; the two
    // could otherwise differ if temp lies behind a symbolic link.
    EXPECT_EQ(m_started[0], (std::vector<std::string> { "xdg-open", std::filesystem::canonical(temp / "notes.txt").string() }));

    EXPECT_EQ(call("list_library_items", Json::object()), Json::array());
    EXPECT_EQ(call("get_worker_base_url", Json::object()), Json("http://127.0.0.1:38380"));
    // Compared with the state's own token, since its value is not fixed in the test.
    EXPECT_EQ(call("get_worker_token", Json::object()), Json(m_app.worker_state()->worker_token()));
}

TEST_F(CommandTableTest, BuiltProfileAndWorkflowReadersAnswerTheState)
{
    register_state();
    auto& state = *m_app.worker_state();
    EXPECT_EQ(call("get_active_profile_id", Json::object()), Json(nullptr));
    EXPECT_EQ(call("get_headless_mode", Json::object()), Json(false));

    zolta::ProfileEntry profile;
    profile.id = "p1";
    profile.name = "One";
    profile.profile_dir = (temp / "profiles" / "one").string();
    // Nothing here selects a profile: "p1" becomes the active id from the list alone, where an
    // empty list gave null. Writing to the state directly also shows that the commands read it at
    // each call.
    ASSERT_TRUE(state.profiles().set({ profile }));
    ASSERT_TRUE(state.headless_mode().set(true));
    EXPECT_EQ(call("get_active_profile_id", Json::object()), Json("p1"));
    EXPECT_EQ(call("get_headless_mode", Json::object()), Json(true));

    auto settings = call("get_profile_settings", Json::object());
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ((*settings)["configPath"], zolta::path_text(settings_path()));
    auto workflows = call("list_workflows", Json::object());
    ASSERT_TRUE(workflows) << workflows.error();
    // Compared with the state's own count, so the test does not depend on how many workflows a
    // fresh state holds.
    EXPECT_EQ(workflows->size(), state.list_workflows()->size());

    // A broken lock is the command's error.
    state.headless_mode().break_for_testing();
    EXPECT_EQ(call("get_headless_mode", Json::object()), fail("Failed to lock headless mode"));
}

TEST_F(CommandTableTest, EveryBindingNamesATableCommand)
{
    for (auto const& [name, handler] : m_bindings.entries())
        EXPECT_NE(find_command(name), nullptr) << name;

    CommandBindings stray;
    // The misspelling is deliberate. A binding without a row in the table has to stop the build
    // with an error that names it.
    stray.bind("get_platfrom", [](CommandCall const&) -> Result<Json> { return Json(nullptr); });
    EXPECT_EQ(build_command_registry(m_app, stray).error(), "Command get_platfrom is bound but not in the command table");

    CommandBindings twice;
    twice.bind("get_platform", [](CommandCall const&) -> Result<Json> { return Json(nullptr); });
    // bind() accepts the repeat; it is building the registry that reports it.
    twice.bind("get_platform", [](CommandCall const&) -> Result<Json> { return Json(nullptr); });
    EXPECT_EQ(build_command_registry(m_app, twice).error(), "Command get_platform is bound twice");
}

TEST(CommandArgs, HandlersReadOnlyWhatTheRowDeclares)
{
    auto const* row = find_command("save_flow_meta");
    ASSERT_NE(row, nullptr);
    // title is null and coverImage is left out, and both must read as nullopt.
    auto args = read_command_args(*row, { { "flowId", "f" }, { "title", nullptr }, { "tags", Json::array({ "x", "y" }) } });
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->text("flowId"), "f");
    EXPECT_EQ(args->optional_text("title"), std::nullopt);
    EXPECT_EQ(args->optional_text("coverImage"), std::nullopt);
    EXPECT_EQ(args->text_list("tags"), (std::vector<std::string> { "x", "y" }));
    // Asking with the wrong accessor, or for a key the row does not declare, gives an error that
    // names the command, so a mistake in a handler can be traced to its argument.
    EXPECT_EQ(args->text("title").error(), "Command save_flow_meta reads argument `title` as optional text, not text");
    EXPECT_EQ(args->text("slug").error(), "Command save_flow_meta has no argument `slug`");

    auto const* install = find_command("extension_install");
    ExtensionPreview preview;
    preview.token = "0123456789abcdef";
    preview.key = "file-aabbccddeeff";
    preview.permissions = { "tabs" };
    // The preview goes out through its own JSON form and has to come back equal, so a field lost
    // on either side would show.
    auto read = read_command_args(*install, { { "profileId", "p" }, { "preview", Json(zolta::json::to_json_value(preview)) } });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->record<ExtensionPreview>("preview"), preview);
    // The type asked for must be the one the row declares; another record type is refused although
    // the argument is present and well formed.
    EXPECT_FALSE(read->record<SensitivePageGuard>("preview"));

    // Missing fields are found while the arguments are read, so a handler never receives a
    // half-filled record.
    auto missing_field = read_command_args(*install, { { "profileId", "p" }, { "preview", { { "token", "t" } } } });
    EXPECT_EQ(missing_field.error(), "invalid args `preview` for command `extension_install`: missing field `key`");
}

TEST(CommandArgs, JsonValuesAreHandedOverOnce)
{
    // A flow document may be tens of megabytes: it moves from the call into the handler instead of being copied,
    // so a handler that asked for it again would get nothing, and is told so.
    auto const* row = find_command("run_workflow_json");
    ASSERT_NE(row, nullptr);
    Json const flow = { { "nodes", Json::array({ { { "id", "a" } } }) } };
    // The braced list copies flow, which leaves it intact for the comparison below even though the
    // copy is moved out.
    auto args = read_command_args(*row, { { "flowJson", flow }, { "runId", "r" }, { "inputVars", { { "x", 1 } } } });
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->json_value("flowJson"), flow);
    EXPECT_EQ(args->json_value("flowJson").error(), "Command run_workflow_json takes argument `flowJson` twice");
    // Each JSON argument is tracked by itself: taking flowJson leaves inputVars available, and
    // inputVars can then be taken once as well.
    EXPECT_EQ(args->optional_json_value("inputVars"), Json({ { "x", 1 } }));
    EXPECT_EQ(args->optional_json_value("inputVars").error(), "Command run_workflow_json takes argument `inputVars` twice");
    // Other kinds are read as often as asked.
    EXPECT_EQ(args->text("runId"), "r");
    EXPECT_EQ(args->text("runId"), "r");
}
