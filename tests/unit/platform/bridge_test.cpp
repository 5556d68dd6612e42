/*
 * Drives the command bridge through its callback interface and compares the JSON or error text
 * that comes back. A fixture adds probe commands to the platform's own, and the probes note the
 * thread and order they ran on, so the tests can tell the lanes apart. Platform effects go to
 * scripted services, whose recording shows which calls got through and which were refused first.
 * The last two tests build their own objects, because one stops the runtime early and the other
 * needs only a registry.
 */
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bridge.h"
#include "platform/scripted_platform_services.h"
#include "support/command_answers.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::platform;
using Json = nlohmann::json;

namespace {

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest()
    {
        CommandRegistry commands;
        // Registers get_platform alone, as the registry test at the end shows. The plugin commands
        // are not in the registry; the bridge answers those names itself.
        MUST(add_platform_commands(commands));
        // The handler writes to members of the fixture, so the bridge has to go before they do;
        // the destructor sees to that.
        MUST(commands.add({ "whoami", CommandMode::Sync, [this](Json const&) -> Result<Json> {
                               std::lock_guard lock(m_mutex);
                               m_sync_threads.insert(std::this_thread::get_id());
                               return Json("sync");
                           } }));
        MUST(commands.add({ "echo", CommandMode::Async, [](Json const& args) -> Result<Json> { return args; } }));
        MUST(commands.add({ "refuse", CommandMode::Sync, [](Json const&) -> Result<Json> {
                               return fail("Failed to lock profiles");
                           } }));
        // Called without the key, at() throws instead of returning a failed Result, which
        // exercises the bridge's handling of exceptions.
        MUST(commands.add({ "throws", CommandMode::Async, [](Json const& args) -> Result<Json> {
                               return Json(args.at("missing").get<int>());
                           } }));
        // A command of the files' lane that holds its lane until the test lets it go, and records the order in which
        // the lane ran its calls.
        MUST(commands.add({ "read_file", CommandMode::Sync,
            [this](Json const& args) -> Result<Json> {
                {
                    // This lock ends before the wait below. If a held read kept m_mutex, whoami
                    // would block on it and the lane test would never reach the line that releases
                    // the read.
                    std::lock_guard lock(m_mutex);
                    m_file_order.push_back(args.value("index", -1));
                    m_file_threads.insert(std::this_thread::get_id());
                }
                // A promise gives out its future only once, so a test may hold a single read; a
                // second get_future would throw.
                if (args.value("hold", false))
                    m_release_files.get_future().wait();
                return Json("read");
            },
            SyncLane::Files }));
        m_scope.allow_directory(m_dir.path());
        // The registry is moved away here, so every command has to be added above.
        m_bridge = std::make_unique<Bridge>(std::move(commands), m_platform, m_events, m_scope, m_runtime);
    }

    ~BridgeTest() override
    {
        // m_mutex, the sets and the release promise are declared after m_bridge, so by default
        // they would be destroyed before it. Resetting here ends the bridge while everything its
        // handlers use still exists.
        m_bridge.reset();
        m_runtime.shutdown();
    }

    // Turns the callback interface into a blocking call: the answer lands in a local promise and
    // get() waits for it. A callback that never comes hangs the test. The default caller is one
    // the bridge accepts, so only tests about refusal pass another.
    Result<Json> call(std::string const& name, Json args = Json::object(), Caller caller = {})
    {
        std::promise<Result<Json>> answer;
        auto future = answer.get_future();
        m_bridge->invoke(caller, name, std::move(args), [&answer](Result<CommandAnswer> result) { answer.set_value(generic_answer(std::move(result))); });
        return future.get();
    }

    TempDir m_dir;
    Runtime m_runtime { 2 };
    EventHub m_events;
    AssetScope m_scope;
    ScriptedPlatformServices m_platform;
    std::unique_ptr<Bridge> m_bridge;
    // Guards the thread sets and m_file_order, which the handlers fill on the bridge's threads.
    std::mutex m_mutex;
    std::set<std::thread::id> m_sync_threads;
    std::set<std::thread::id> m_file_threads;
    std::vector<int> m_file_order;
    std::promise<void> m_release_files;
};

}

TEST_F(BridgeTest, RunsRegisteredCommandsAndRefusesOthersByName)
{
    EXPECT_EQ(call("get_platform"), Json("linux"));
    EXPECT_EQ(call("echo", { { "flowId", "a" } }), Json({ { "flowId", "a" } }));
    // Null arguments reach the handler as an empty object, so a call without arguments needs no
    // special case in a command.
    EXPECT_EQ(call("echo", nullptr), Json::object());
    EXPECT_EQ(call("refuse").error(), "Failed to lock profiles");
    EXPECT_EQ(call("nope").error(), "Command nope not found");
    EXPECT_EQ(call("stop_active_workflow").error(), "Command stop_active_workflow not found");
    // Without a `|` part the name gets the plain not-found text, not the "not allowed" that a
    // plugin command gets from the capability check.
    EXPECT_EQ(call("plugin:nothing").error(), "Command plugin:nothing not found");
    // Echo would have handed the array back, so the error shows that the shape is checked before
    // the handler runs.
    EXPECT_EQ(call("echo", Json::array()).error(), "invalid args for command echo: expected an object");
    // An unknown name is refused by its name, whatever its arguments are.
    for (auto const& args : { Json::array({ 1 }), Json("x"), Json(5), Json(true), Json::object() })
        EXPECT_EQ(call("nope", args).error(), "Command nope not found") << args.dump();
    // Only the prefix is compared, since the rest is the text of the JSON library's exception.
    EXPECT_TRUE(call("throws").error().starts_with("Command throws failed: ")) << call("throws").error();
}

TEST_F(BridgeTest, RunsSynchronousCommandsOneAtATimeOnTheCommandThread)
{
    // All twenty calls are sent before any answer is read, so they can pile up; waiting for each
    // in turn would prove nothing about their running one at a time.
    std::vector<std::future<Result<Json>>> answers;
    std::vector<std::shared_ptr<std::promise<Result<Json>>>> promises;
    for (int index = 0; index < 20; ++index) {
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        answers.push_back(promise->get_future());
        m_bridge->invoke({}, "whoami", Json::object(), [promise](Result<CommandAnswer> result) { promise->set_value(generic_answer(std::move(result))); });
        promises.push_back(promise);
    }
    for (auto& answer : answers)
        EXPECT_EQ(answer.get(), Json("sync"));
    // Read without the mutex: every answer has arrived, and each handler inserted its id before
    // answering. Twenty calls leaving one id means one thread ran them all.
    EXPECT_EQ(m_sync_threads.size(), 1u);
    // The bridge hands the work over even when idle and does not run it inside invoke.
    EXPECT_EQ(m_sync_threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(BridgeTest, SynchronousCommandsOfTheFilesLaneHoldNoCommandOfTheOther)
{
    // The first call of the files' lane holds it; the others of that lane wait behind it, in order, while the
    // commands of the other lane are answered.
    std::vector<std::future<Result<Json>>> reads;
    for (int index = 0; index < 5; ++index) {
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        reads.push_back(promise->get_future());
        // Only index 0 asks to be held; reads 1 to 4 are stuck because their lane is busy, not
        // because they wait themselves.
        m_bridge->invoke({}, "read_file", Json { { "index", index }, { "hold", index == 0 } },
            [promise](Result<CommandAnswer> result) { promise->set_value(generic_answer(std::move(result))); });
    }
    // Each of these blocks until answered, so if both lanes shared a thread the test would hang
    // here.
    for (int index = 0; index < 10; ++index) {
        EXPECT_EQ(call("whoami"), Json("sync"));
        EXPECT_EQ(call("get_platform"), Json("linux"));
    }
    // A zero wait only polls. It has to come before the release, after which the reads may finish
    // at any moment.
    for (auto& read : reads)
        EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a read ran past the held one";
    m_release_files.set_value();
    for (auto& read : reads)
        EXPECT_EQ(read.get(), Json("read"));
    EXPECT_EQ(m_file_order, (std::vector<int> { 0, 1, 2, 3, 4 }));
    EXPECT_EQ(m_file_threads.size(), 1u);
    EXPECT_EQ(m_sync_threads.size(), 1u);
    // One thread per lane is not enough; the two must also differ.
    EXPECT_EQ(m_file_threads.count(*m_sync_threads.begin()), 0u);
}

TEST_F(BridgeTest, OnlyTheApplicationsOwnPageMayCall)
{
    // Each row differs from { "main", true, true } in a single value, so each condition is shown
    // to refuse on its own.
    Caller const strangers[] = {
        { "settings", true, true },
        { "main", false, true },
        { "main", true, false },
    };
    // A registered command is refused under its own name, a plugin command in the form
    // plugin.command.
    for (auto const& caller : strangers) {
        EXPECT_EQ(call("get_platform", Json::object(), caller).error(), "Command get_platform not allowed from this page");
        EXPECT_EQ(call("plugin:window|title", Json::object(), caller).error(), "window.title not allowed");
    }
}

TEST_F(BridgeTest, ChecksPluginCommandsAgainstTheCapability)
{
    // Rows without arguments pass null. The errors show separate stages: set_title is refused by
    // the capability, open_url without a url gets past that and fails on its arguments, and
    // inner_size is permitted but has no implementation here.
    struct Case {
        char const* name;
        Json args;
        Result<Json> expected;
    } const cases[] = {
        { "plugin:window|title", {}, Json("Zolta") },
        { "plugin:window|set_title", { { "value", "x" } }, fail("window.set_title not allowed") },
        { "plugin:dialog|ask", { { "message", "?" } }, fail("dialog.ask not allowed") },
        { "plugin:autostart|enable", {}, fail("autostart.enable not allowed") },
        { "plugin:app|version", {}, Json("0.3.15") },
        { "plugin:app|name", {}, Json("Zolta") },
        { "plugin:app|identifier", {}, Json("com.quorvex.app") },
        { "plugin:deep-link|get_current", {}, Json(nullptr) },
        { "plugin:opener|open_url", { { "url", "x-apple.systempreferences:com.apple.preference.notifications" } },
            Json(nullptr) },
        { "plugin:opener|open_url", { { "url", "file:///etc/passwd" } }, fail("Not allowed to open url file:///etc/passwd") },
        { "plugin:opener|open_url", {}, fail("invalid args `url` for command `open_url`: command open_url missing required key url") },
        { "plugin:opener|open_url", { { "url", 5 } }, fail("invalid args `url` for command `open_url`: expected a string") },
        { "plugin:opener|open_path", { { "path", "/etc/passwd" } }, fail("Not allowed to open path /etc/passwd") },
        { "plugin:notification|is_permission_granted", {}, Json(true) },
        { "plugin:notification|notify", { { "title", "Xong" }, { "body", "Flow chạy xong" } }, Json(nullptr) },
        { "plugin:window|inner_size", {}, fail("window.inner_size is not available on this platform") },
    };
    for (auto const& test : cases)
        EXPECT_EQ(call(test.name, test.args), test.expected) << test.name;

    auto recording = m_platform.recording();
    // Four rows call open_url and one reaches the platform: the refused and malformed ones must
    // leave no trace.
    EXPECT_EQ(recording.opened_urls, std::vector<std::string> { "x-apple.systempreferences:com.apple.preference.notifications" });
    EXPECT_TRUE(recording.opened_paths.empty());
    // Fatal on mismatch, because the next lines index the first notice.
    ASSERT_EQ(recording.notices.size(), 1u);
    EXPECT_EQ(recording.notices[0].title, "Xong");
    EXPECT_EQ(recording.notices[0].body, "Flow chạy xong");
}

TEST_F(BridgeTest, AnswersTheLaunchLinksFromItsSource)
{
    int asked = 0;
    m_bridge->set_deep_link_source([&asked] {
        ++asked;
        return Json::array({ "zolta://store/a" });
    });
    EXPECT_EQ(call("plugin:deep-link|get_current"), Json::array({ "zolta://store/a" }));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(call("plugin:deep-link|get_current", {}, Caller { .window = "other" }).error(), "deep-link.get_current not allowed");
    EXPECT_EQ(asked, 1) << "a caller the capability refuses never reaches the source";
}

TEST_F(BridgeTest, OpensPathsInsideTheAssetScopeOnly)
{
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened.
    std::ofstream(m_dir / "out.png") << "png";
    EXPECT_EQ(call("plugin:opener|open_path", { { "path", (m_dir / "out.png").string() } }), Json(nullptr));
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", { { "path", (m_dir / "out.png").string() } }), Json(nullptr));
    // The text begins with the allowed directory but climbs out of it: /tmp/x/../../etc/passwd is
    // /etc/passwd. Comparing prefixes alone would let it pass.
    auto escape = (m_dir / "../../etc/passwd").string();
    EXPECT_EQ(call("plugin:opener|open_path", { { "path", escape } }).error(), "Not allowed to open path " + escape);
    auto recording = m_platform.recording();
    EXPECT_EQ(recording.opened_paths.size(), 1u);
    EXPECT_EQ(recording.revealed_paths.size(), 1u);
}

TEST_F(BridgeTest, AnswersDialogsFromTheScript)
{
    // Answers are used up in the order queued, one per dialog, so this list must match the calls
    // below: several files, one file, a cancelled dialog, a save path and a button label.
    m_platform.queue_dialog_answer(std::vector<std::string> { "/a.json", "/b.json" });
    m_platform.queue_dialog_answer(std::string("/one.txt"));
    m_platform.queue_dialog_answer(std::optional<std::string> {});
    m_platform.queue_dialog_answer(std::string("/save/here.json"));
    m_platform.queue_dialog_answer(std::string("Xóa"));

    EXPECT_EQ(call("plugin:dialog|open", { { "multiple", true }, { "filters", { { { "name", "JSON" }, { "extensions", { "json" } } } } } }),
        Json({ "/a.json", "/b.json" }));
    EXPECT_EQ(call("plugin:dialog|open", { { "title", "Chọn tệp" } }), Json("/one.txt"));
    EXPECT_EQ(call("plugin:dialog|open", { { "directory", true } }), Json(nullptr));
    EXPECT_EQ(call("plugin:dialog|save", {}), Json("/save/here.json"));
    EXPECT_EQ(call("plugin:dialog|message", { { "message", "Xóa flow?" }, { "kind", "warning" }, { "okLabel", "Xóa" }, { "cancelLabel", "Hủy" } }),
        Json("Xóa"));
    // With nothing queued the user cancels.
    EXPECT_EQ(call("plugin:dialog|message", { { "message", "?" }, { "cancelLabel", "Hủy" } }), Json("Hủy"));
    EXPECT_EQ(call("plugin:dialog|open", {}), Json(nullptr));
    EXPECT_EQ(call("plugin:dialog|open", { { "filters", "json" } }).error(),
        "invalid args `filters` for command `open`: expected a list of {name, extensions}");
    EXPECT_EQ(call("plugin:dialog|message", { { "message", "?" }, { "kind", "fatal" } }).error(),
        "invalid args `kind` for command `message`: expected \"info\", \"warning\" or \"error\"");
    // Five scripted dialogs and two with nothing queued make seven; the two calls with bad
    // arguments fail before a dialog is shown.
    EXPECT_EQ(m_platform.recording().dialogs.size(), 7u);
}

TEST_F(BridgeTest, SendsPageEventsAndUpdaterProgressThroughTheHub)
{
    std::vector<BridgeEvent> seen;
    std::mutex seen_mutex;
    auto attachment = m_events.attach([&](BridgeEvent const& event) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(event);
    });

    EXPECT_EQ(call("plugin:event|emit", { { "event", "zolta-login-complete" } }), Json(nullptr));
    EXPECT_EQ(call("plugin:event|emit", { { "event", "bad name!" } }).error(),
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");

    EXPECT_EQ(call("plugin:updater|check"), Json(nullptr));
    // The progress steps are played back by download_and_install, and each should become one event
    // on the hub.
    m_platform.set_update(UpdateInfo { "0.4.0", "2025-01-01", "Notes", "0.3.15" },
        { { UpdateProgress::Kind::Started, 30, 0 }, { UpdateProgress::Kind::Progress, std::nullopt, 30 },
            { UpdateProgress::Kind::Finished, std::nullopt, 0 } });
    EXPECT_EQ(call("plugin:updater|check"),
        Json({ { "version", "0.4.0" }, { "date", "2025-01-01" }, { "body", "Notes" }, { "currentVersion", "0.3.15" } }));
    EXPECT_EQ(call("plugin:updater|download_and_install", { { "progressEvent", "updater-progress-1" } }), Json(nullptr));
    EXPECT_EQ(m_platform.recording().installs, 1);

    std::lock_guard lock(seen_mutex);
    // One page event and three progress steps; the badly named event must not be among them.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].event, "zolta-login-complete");
    EXPECT_TRUE(seen[0].payload.is_null());
    // Each kind carries only its own number: 30 becomes contentLength for Started and chunkLength
    // for Progress, while Finished has no data at all.
    EXPECT_EQ(seen[1].payload, Json({ { "event", "Started" }, { "data", { { "contentLength", 30 } } } }));
    EXPECT_EQ(seen[2].payload, Json({ { "event", "Progress" }, { "data", { { "chunkLength", 30 } } } }));
    EXPECT_EQ(seen[3].payload, Json({ { "event", "Finished" } }));
}

TEST(BridgeShutdown, AnswersCallsThatCanNoLongerRun)
{
    Runtime runtime(1);
    EventHub events;
    AssetScope scope;
    ScriptedPlatformServices platform;
    CommandRegistry commands;
    MUST(commands.add({ "later", CommandMode::Async, [](Json const&) -> Result<Json> { return Json(1); } }));
    auto bridge = std::make_unique<Bridge>(std::move(commands), platform, events, scope, runtime);
    // Stopped while the bridge still exists: a call made now must still be answered, with an
    // error, or the page would wait forever.
    runtime.shutdown();

    std::promise<Result<Json>> answer;
    bridge->invoke({}, "later", Json::object(), [&](Result<CommandAnswer> result) { answer.set_value(generic_answer(std::move(result))); });
    EXPECT_EQ(answer.get_future().get().error(), "The application is stopping");
    bridge.reset();
}

TEST(CommandRegistry, RefusesDuplicateNames)
{
    CommandRegistry registry;
    EXPECT_TRUE(add_platform_commands(registry).has_value());
    EXPECT_EQ(add_platform_commands(registry).error(), "Command get_platform is registered twice");
    // The refused second registration leaves the count as it was.
    EXPECT_EQ(registry.size(), 1u);
}
