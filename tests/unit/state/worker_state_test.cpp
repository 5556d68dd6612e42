/*
 * Checks how the application state is built from environment variables, a settings JSON file and a
 * folder layout, and how it is written back. The fixture tests arrange those inputs first and then
 * call create_state, because construction is where they are read, so a changed input needs a newly
 * built state. Setting a member changes memory, while persist_all and the save calls write the
 * file, which the tests then read again to compare. The plain TEST cases call helper functions
 * directly, mostly with tables of input and expected output, and need no state.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "state/account_api_base_url.h"
#include "state/dev_secrets_dir.h"
#include "state/path_traversal.h"
#include "state/settings_file.h"
#include "state/worker_port.h"
#include "support/state_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

class WorkerStateTest : public StateFixture {
protected:
    // Parses the file anew on each call, so assertions see what is on disk and not what the state
    // holds in memory. Malformed JSON makes parse throw, which fails the test.
    nlohmann::json saved_settings() const { return nlohmann::json::parse(read_text(settings_path())); }

    // Builds one stored queue task in which nothing but the id varies. The id is pasted in without
    // escaping, so it must not hold quotes or backslashes.
    static std::string queue_task_json(std::string const& id)
    {
        return R"({"id": ")" + id
            + R"(", "workflowId": "browser_automation", "workflowName": "W", "inputText": "x", "status": "completed", "createdAt": 1, "updatedAt": 1})";
    }
};

// The accepted form is decimal digits with at most one leading plus, in the 16-bit range.
// Whitespace is not trimmed: "8080 " is refused just as "80a" is. A refused value does not stop
// construction; the state then reports a port that is not fixed.
TEST_F(WorkerStateTest, WorkerPortFromTheEnvironment)
{
    struct Case {
        char const* value;
        bool fixed;
        // Compared only when fixed is true; the 0 in the refused rows is a filler.
        std::uint16_t port;
    };
    // The rows sit on both sides of each limit: 65535 is the largest uint16_t and 65536 is one too
    // many, one plus is read but two are not, and a plus with no digits is refused.
    Case const cases[] = {
        { "+8080", true, 8080 },
        { "08080", true, 8080 },
        { "0", true, 0 },
        { "65535", true, 65535 },
        { "8080 ", false, 0 },
        { " 8080", false, 0 },
        { "-1", false, 0 },
        { "65536", false, 0 },
        { "", false, 0 },
        { "++8080", false, 0 },
        { "+", false, 0 },
        { "80a", false, 0 },
    };
    for (auto const& test : cases) {
        // Names the row in a failure message, since the assertions below are the same for each of
        // them.
        SCOPED_TRACE(std::string("QUORVEX_WORKER_PORT=\"") + test.value + "\"");
        environment.set("QUORVEX_WORKER_PORT", test.value);
        auto state = create_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->worker_port_fixed(), test.fixed);
        // An explicit "0" is kept as a fixed port 0, while a refused value must leave some other,
        // nonzero port. Fixed and zero are therefore separate facts, and 0 cannot be used as a
        // mark for "not set".
        if (test.fixed)
            EXPECT_EQ(state->worker_port().load(), test.port);
        else
            EXPECT_NE(state->worker_port().load(), 0);
    }
}

TEST_F(WorkerStateTest, HostAndInterpreterAreTakenAsGiven)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->worker_host(), "127.0.0.1");
    EXPECT_EQ(state->python_bin(), "python3");
    EXPECT_EQ(state->base_url(), "http://127.0.0.1:38380");
    EXPECT_EQ(state->worker_client().base_url(), "http://127.0.0.1:38380");

    environment.set("QUORVEX_WORKER_HOST", "");
    environment.set("QUORVEX_PYTHON_BIN", " /opt/py ");
    state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->base_url(), "http://:38380");
    EXPECT_EQ(state->python_bin(), " /opt/py ");
}

// Starts with no settings file, so what is checked here is what construction alone creates,
// chooses and leaves undone.
TEST_F(WorkerStateTest, FreshStateHasItsFoldersPrivateAndItsSecrets)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->app_data_dir(), app_data_dir());
    // Mode 0700 gives access to the owner alone. The data folder and both profile folders must
    // have it.
    EXPECT_EQ(mode_of(app_data_dir()), 0700u);
    EXPECT_EQ(mode_of(app_data_dir() / "default-profile"), 0700u);
    EXPECT_EQ(mode_of(app_data_dir() / "profiles"), 0700u);
    EXPECT_TRUE(fs::is_directory(app_data_dir() / "flows"));
    EXPECT_TRUE(fs::is_directory(state->default_output_dir()));
    EXPECT_EQ(state->default_output_dir(), app_data_dir() / "QuorvexData" / "resources" / "images");
    EXPECT_EQ(state->config_path(), settings_path());
    EXPECT_EQ(state->cloak_cache_dir(), app_data_dir() / "cloak-cache");
    // The cache path is known from the start, but construction does not create the folder. The
    // settings file is not written either, so its absence still marks a first start until
    // something is saved.
    EXPECT_FALSE(fs::exists(app_data_dir() / "cloak-cache"));
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_EQ(state->worker_token().size(), 43u);
    // Both counters begin at 1 when there are no stored tasks to continue from.
    EXPECT_EQ(state->next_run_id().load(), 1u);
    EXPECT_EQ(state->next_queue_seq().load(), 1u);
    // Nothing stored yet: the first-start defaults, not the missing-key ones.
    EXPECT_EQ(state->auto_start_enabled().snapshot().value(), false);
    EXPECT_EQ(state->telemetry_enabled().snapshot().value(), false);
    // dir() takes no state as an argument, so this value lives outside the object; it must be
    // present once a state has been built.
    EXPECT_TRUE(dev_secrets::dir().has_value());
}

TEST_F(WorkerStateTest, ConstructionFailuresNameTheFolder)
{
    // The app data path is itself a result that may hold an error. create passes that error on
    // behind its own prefix instead of touching the disk.
    auto unresolved = AppPaths { .app_data_dir = fail("no home"), .executable_path = std::nullopt, .resource_dirs = {} };
    auto state = WorkerState::create(unresolved);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "Cannot resolve app data dir: no home");

    // A plain file at the folder's path makes creating the folder fail. Only the prefix with the
    // quoted path is compared, and the reason after it is left open.
    write_text(app_data_dir(), "a file where the folder belongs");
    state = WorkerState::create(app_paths());
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().starts_with("Cannot create app data dir \"" + app_data_dir().string() + "\": "))
        << state.error();
}

TEST_F(WorkerStateTest, UnreadableSettingsStopConstruction)
{
    // A null where a boolean is expected counts as a broken file, unlike a missing key, which
    // takes a default. Construction stops instead of going on with defaults.
    write_text(settings_path(), R"({"telemetry_enabled": null})");
    auto state = WorkerState::create(app_paths());
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().starts_with("Failed to parse settings file")) << state.error();
}

// The counter resumes one above the highest number at the end of a stored id. Here the suffixes
// are 7 and 12, so it starts at 13; the long number in the middle of the id plays no part.
TEST_F(WorkerStateTest, QueueSequenceContinuesAfterRestart)
{
    write_text(settings_path(),
        R"({"queue_tasks": [)" + queue_task_json("qt-1700000000000-7") + "," + queue_task_json("qt-1700000000001-12")
            + "]}");
    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->next_queue_seq().load(), 13u);

    // fetch_add hands out 13 and leaves 14 in memory. The new task carries 13 in its id, and that
    // id is what lets the next start arrive at 14 again.
    std::uint64_t seq = state->next_queue_seq().fetch_add(1);
    // The change runs inside with, which passes the vector to the callback and returns a result
    // that must be checked, as access to the list can fail.
    ASSERT_TRUE(state->queue_tasks().with([&](std::vector<QueueTaskRecord>& tasks) {
        auto task = tasks.front();
        task.id = "qt-1700000000002-" + std::to_string(seq);
        tasks.push_back(task);
    }));
    ASSERT_TRUE(state->persist_all());

    // Built from the saved file while the first state still exists, so 14 has to come from the
    // stored ids and not from the old counter.
    auto restarted = create_state();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->next_queue_seq().load(), 14u);
}

TEST(QueueSequence, ReadsTheNumberAfterTheLastDash)
{
    struct Case {
        std::vector<std::string> ids;
        std::uint64_t expected;
    };
    // An id without a dash is read whole, so "41" gives 42. One leading plus is allowed, but a
    // trailing space or an empty tail makes the id count for nothing. The largest 64-bit number
    // has no successor and the answer is 1; a number one larger does not parse and is passed over,
    // so "qt-1-2" beside it gives 3.
    Case const cases[] = {
        { {}, 1 },
        { { "qt-1-x", "abc" }, 1 },
        { { "41" }, 42 },
        { { "qt-9-+3" }, 4 },
        { { "qt-9-3 " }, 1 },
        { { "qt-9-" }, 1 },
        { { "qt-1-18446744073709551615" }, 1 },
        { { "qt-1-18446744073709551616", "qt-1-2" }, 3 },
    };
    for (auto const& test : cases) {
        std::vector<QueueTaskRecord> tasks;
        for (auto const& id : test.ids) {
            QueueTaskRecord task;
            task.id = id;
            tasks.push_back(task);
        }
        EXPECT_EQ(helpers::next_queue_seq_from(tasks), test.expected) << testing::PrintToString(test.ids);
    }
}

// A relative folder in the settings file is not an error: the default takes its place and
// construction succeeds. An absolute one is used and, if needed, created.
TEST_F(WorkerStateTest, RelativeStoredFoldersFallBackToTheDefaults)
{
    fs::path custom_output = temp / "my-output";
    write_text(settings_path(),
        R"({"output_dir": "relative/out", "profiles_base_dir": "relative/profiles", "headless_mode": true})");
    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->output_dir().snapshot().value(), state->default_output_dir());
    EXPECT_EQ(state->profiles_base_dir().snapshot().value(), state->default_profiles_base_dir());

    write_text(settings_path(),
        R"({"output_dir": ")" + custom_output.string() + R"(", "profiles_base_dir": ")" + (temp / "pb").string()
            + R"("})");
    state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->output_dir().snapshot().value(), custom_output);
    EXPECT_TRUE(fs::is_directory(custom_output));
    // A custom profiles base gets the same owner-only mode as the default folders.
    EXPECT_EQ(mode_of(temp / "pb"), 0700u);
}

TEST_F(WorkerStateTest, ApiKeyFromTheEnvironmentReplacesTheStoredOneInMemoryOnly)
{
    std::string stored = R"({"api_key": "stored-key", "headless_mode": true})";
    write_text(settings_path(), stored);

    // A variable that is set but empty counts as not set, so the stored key stays in use.
    environment.set("QUORVEX_API_KEY", "");
    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->api_key().snapshot().value(), std::optional<std::string>("stored-key"));

    // A value that is not empty wins over the stored key and is taken with its spaces.
    environment.set("QUORVEX_API_KEY", " env-key ");
    state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->api_key().snapshot().value(), std::optional<std::string>(" env-key "));
    // Building the state must leave the file byte for byte as it was. Only the explicit save below
    // writes, and it stores the key then held in memory.
    EXPECT_EQ(read_text(settings_path()), stored);
    ASSERT_TRUE(state->persist_all());
    EXPECT_EQ(saved_settings().at("api_key"), " env-key ");
}

// A folder equal to the default is saved as null, so the file holds a path only when the folder
// differs from the default. The returned settings keep the two ideas apart: selected is the user's
// own choice and may be empty, effective is the folder in use.
TEST_F(WorkerStateTest, DefaultFoldersAreWrittenBackAsNull)
{
    auto state = create_state();
    ASSERT_TRUE(state);

    fs::path other = temp / "elsewhere";
    auto settings = state->save_output_dir(other.string());
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->selected_output_dir, other.string());
    EXPECT_EQ(saved_settings().at("output_dir"), other.string());

    // Set explicitly to the default folder by its path: stored as null and reported as not selected.
    settings = state->save_output_dir(state->default_output_dir().string());
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_FALSE(settings->selected_output_dir);
    EXPECT_EQ(settings->effective_output_dir, state->default_output_dir().string());
    EXPECT_TRUE(saved_settings().at("output_dir").is_null());
    EXPECT_TRUE(saved_settings().at("profiles_base_dir").is_null());

    // set changes memory alone, so persist_all is needed before the file shows the new base.
    ASSERT_TRUE(state->profiles_base_dir().set(temp / "bases"));
    ASSERT_TRUE(state->persist_all());
    EXPECT_EQ(saved_settings().at("profiles_base_dir"), (temp / "bases").string());
}

// The comparison with the default goes by the location a path names and not by its text, so
// trailing slashes and "." components make no difference.
TEST_F(WorkerStateTest, DefaultFoldersSpelledDifferentlyAreStillTheDefaults)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    auto const default_output = state->default_output_dir().string();
    auto const default_base = state->default_profiles_base_dir().string();

    for (std::string const suffix : { "/", "//", "/./", "/." }) {
        // Moves away from the default first. Without this step the null from the previous round
        // would still be in the file and the check below would prove nothing.
        ASSERT_TRUE(state->save_output_dir((temp / "elsewhere").string()));
        auto settings = state->save_output_dir(default_output + suffix);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_FALSE(settings->selected_output_dir) << suffix;
        EXPECT_TRUE(saved_settings().at("output_dir").is_null()) << suffix;

        // This folder is set directly and not through a save call, so the spelling reaches
        // persist_all unchanged and must be recognised there.
        ASSERT_TRUE(state->profiles_base_dir().set(fs::path(default_base + suffix)));
        ASSERT_TRUE(state->persist_all());
        EXPECT_TRUE(saved_settings().at("profiles_base_dir").is_null()) << suffix;
    }
}

TEST_F(WorkerStateTest, SaveOutputDirChecksTheRequest)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    fs::path other = temp / "first";
    // Selects a folder other than the default, so that a refused request and a reset to the
    // default leave different results.
    ASSERT_TRUE(state->save_output_dir(other.string()));

    // Joining paths with / does not resolve "..", so the component survives into the string. The
    // request is refused before the current folder changes.
    auto refused = state->save_output_dir((temp / "a" / ".." / "b").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Path must not contain '..' (directory traversal not allowed)");
    EXPECT_EQ(state->output_dir().snapshot().value(), other);

    // Text made up of whitespace means no choice, the same as an absent value, and both bring back
    // the default folder.
    auto blank = state->save_output_dir(std::string(" \t "));
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(state->output_dir().snapshot().value(), state->default_output_dir());

    auto absent = state->save_output_dir(std::nullopt);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_EQ(absent->effective_output_dir, state->default_output_dir().string());
}

TEST_F(WorkerStateTest, BrokenQueueLockFailsTheSaveAndLeavesTheFile)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->headless_mode().set(true));
    ASSERT_TRUE(state->persist_all());
    // Taken after a good save, as the content that the failed save must leave in place.
    std::string before = read_text(settings_path());

    // Makes memory differ from the file, so a save that wrote anything in spite of the error would
    // be noticed.
    ASSERT_TRUE(state->headless_mode().set(false));
    state->queue_tasks().break_for_testing();
    auto saved = state->persist_all();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to lock queue tasks");
    EXPECT_EQ(read_text(settings_path()), before);

    // With both locks broken, persist_all reports the profile folder, so that one is checked
    // before the queue. The same broken lock gives a different message from each caller, and the
    // exact texts are part of the contract.
    state->selected_profile_dir().break_for_testing();
    EXPECT_EQ(state->persist_all().error(), "Failed to lock profile dir");
    EXPECT_EQ(state->profile_settings().error(), "Failed to lock profile settings");
    EXPECT_EQ(state->current_active_profile_id().error(), "Failed to lock selected profile dir");
}

TEST_F(WorkerStateTest, SaveRecordsEveryMemberAndDropsUnknownKeys)
{
    // A key the state does not know is ignored on reading and is gone after the next save, because
    // the file is rewritten from the known members.
    write_text(settings_path(), R"({"headless_mode": true, "written_by_a_newer_version": [1, 2]})");
    auto state = create_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->public_url().set("https://public.example"));
    ASSERT_TRUE(state->allowed_folders().set({ "/granted" }));
    ASSERT_TRUE(state->policy_consent_accepted_at().set(1700000000));
    // One save call writes the other changed members as well, which is why no persist_all is
    // needed before the file is checked.
    auto settings = state->save_profile_dir(std::string("/picked/profile"));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->selected_profile_dir, "/picked/profile");
    EXPECT_EQ(settings->effective_profile_dir, "/picked/profile");

    EXPECT_EQ(mode_of(settings_path()), 0600u);
    auto saved = saved_settings();
    EXPECT_FALSE(saved.contains("written_by_a_newer_version"));
    EXPECT_EQ(saved.at("profile_dir"), "/picked/profile");
    EXPECT_EQ(saved.at("public_url"), "https://public.example");
    EXPECT_EQ(saved.at("allowed_folders"), nlohmann::json::array({ "/granted" }));
    EXPECT_EQ(saved.at("policy_consent_accepted_at"), 1700000000);
    // The settings file existed but lacked this key, which gives true. With no file at all the
    // value is false, as the fresh state test shows.
    EXPECT_EQ(saved.at("auto_start_enabled"), true);

    // persist_settings records the folder it is given, not the selected one.
    ASSERT_TRUE(state->persist_settings(std::nullopt));
    EXPECT_TRUE(saved_settings().at("profile_dir").is_null());
}

// The order is the folder selected directly, then the folder of the active profile, then the
// default. Each step below adds a source of higher rank and expects it to win.
TEST_F(WorkerStateTest, EffectiveProfileDirFallsBackInOrder)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->effective_profile_dir(), state->default_profile_dir());
    EXPECT_EQ(state->default_profile_dir(), (app_data_dir() / "default-profile").string());

    auto profile = [](std::string id, std::string folder) {
        ProfileEntry entry;
        entry.id = std::move(id);
        entry.name = entry.id;
        entry.profile_dir = std::move(folder);
        return entry;
    };
    // The active profile is the second one, so a lookup that simply took the first entry would
    // give "/one" and fail.
    ASSERT_TRUE(state->profiles().set({ profile("p1", "/one"), profile("p2", "/two") }));
    ASSERT_TRUE(state->active_profile_id().set("p2"));
    EXPECT_EQ(state->current_active_profile_id().value(), std::optional<std::string>("p2"));
    EXPECT_EQ(state->effective_profile_dir(), "/two");

    ASSERT_TRUE(state->selected_profile_dir().set("/chosen"));
    EXPECT_EQ(state->effective_profile_dir(), "/chosen");
}

// A missing worker does not stop construction. worker_entry is just empty, and the error text
// appears when worker_entry_path is called.
TEST_F(WorkerStateTest, MissingWorkerEntryIsReportedWhenAskedFor)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->worker_entry());
    auto entry = state->worker_entry_path();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(),
        "Worker binary is missing from app package. Cannot find drenik-worker/worker.py or bundled binary. Set "
        "QUORVEX_WORKER_ENTRY.. Rebuild installer with worker resource included.");

    // An empty file is enough, so the entry is found by its place and name and not by its content.
    write_text(bin_dir() / "worker-bin" / "quorvex-worker", "");
    state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->worker_entry_path(), bin_dir() / "worker-bin" / "quorvex-worker");
}

TEST(DefaultOutputDir, FollowsADevelopmentWorkerScript)
{
    fs::path base = "/data";
    // The script name is matched without regard to case, and the output then goes beside the
    // script. Another binary, or no entry at all, leaves it under the base folder.
    EXPECT_EQ(resolve_default_output_dir(fs::path("/src/worker/WORKER.PY"), base),
        fs::path("/src/worker/QuorvexData/resources/images"));
    EXPECT_EQ(resolve_default_output_dir(fs::path("/bin/quorvex-worker"), base),
        fs::path("/data/QuorvexData/resources/images"));
    EXPECT_EQ(resolve_default_output_dir(std::nullopt, base), fs::path("/data/QuorvexData/resources/images"));
}

TEST(SanitizeFolderName, ReplacesRefusedCharactersAndTrims)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    // Outer whitespace goes first and trailing dots after it, once: "name . ." loses its last dot
    // and keeps the space before it. The explicit length of 10 takes in the closing NUL, so tab,
    // DEL and NUL each become an underscore. U+0085 is two bytes but one character, hence one
    // underscore, and the wide space U+3000 is trimmed like a plain one.
    Case const cases[] = {
        { "  a:b*c..  ", "a_b_c" },
        { "...", "" },
        { "a/b\\c|d?e<f>g\"h", "a_b_c_d_e_f_g_h" },
        { std::string("tab\there\x7f", 10), "tab_here__" },
        { "x\xc2\x85y", "x_y" },
        { "name . .", "name . " },
        { "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac" },
        { "\xe3\x80\x80wide\xe3\x80\x80", "wide" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(WorkerState::sanitize_folder_name(test.name), test.expected) << test.name;
}

TEST(ProxyEntryToUrl, AddsCredentialsOnlyWithAUserAndAPassword)
{
    auto proxy = [](std::string protocol, std::optional<std::string> user, std::optional<std::string> password) {
        ProxyEntry entry;
        entry.server = "host:1080";
        entry.username = std::move(user);
        entry.password = std::move(password);
        entry.protocol = std::move(protocol);
        return entry;
    };
    // The protocol is trimmed, and a blank one becomes http. A missing password drops the user as
    // well, whereas an empty password still counts and gives "user:@"; an empty user name drops
    // both.
    EXPECT_EQ(WorkerState::proxy_entry_to_url(proxy(" socks5 ", "user", std::nullopt)), "socks5://host:1080");
    EXPECT_EQ(WorkerState::proxy_entry_to_url(proxy("socks5", "user", "")), "socks5://user:@host:1080");
    EXPECT_EQ(WorkerState::proxy_entry_to_url(proxy("https", "u", "p w")), "https://u:p w@host:1080");
    EXPECT_EQ(WorkerState::proxy_entry_to_url(proxy("  ", "", "p")), "http://host:1080");
}

TEST(ValidatePathNoTraversal, RefusesOnlyWholeParentComponents)
{
    // Two dots inside a longer name are harmless to the check, as is a "." component. Only a
    // component that is exactly ".." is refused.
    EXPECT_TRUE(helpers::validate_path_no_traversal("/a..b/c"));
    EXPECT_TRUE(helpers::validate_path_no_traversal("relative/./x"));
    EXPECT_FALSE(helpers::validate_path_no_traversal("/a/../b"));
    EXPECT_FALSE(helpers::validate_path_no_traversal(".."));
}

TEST(AccountApiBaseUrl, UsesTheOverrideOnlyWhenNotBlank)
{
    ScopedEnvironment environment;
    environment.unset("ZOLTA_ACCOUNT_API_URL");
    EXPECT_EQ(account_api_base_url(), "https://api.zolta.app");
    environment.set("ZOLTA_ACCOUNT_API_URL", "   ");
    EXPECT_EQ(account_api_base_url(), "https://api.zolta.app");
    // Trimming serves only to decide whether the value is blank. A value that is not blank is
    // returned with its spaces.
    environment.set("ZOLTA_ACCOUNT_API_URL", " http://127.0.0.1:9000 ");
    EXPECT_EQ(account_api_base_url(), " http://127.0.0.1:9000 ");
}

TEST(PickWorkerPort, MovesAwayFromATakenPort)
{
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // The zeroed address leaves the port at 0, which tells bind to choose a free one. The test
    // therefore depends on no particular port, and getsockname below reads back which one was
    // given.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket stays bound and listening while the picker runs, so the preferred port really is
    // in use.
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::uint16_t taken = ntohs(address.sin_port);

    std::uint16_t picked = state::pick_worker_port("127.0.0.1", taken);
    EXPECT_NE(picked, taken);
    EXPECT_NE(picked, 0);
    ::close(holder);

    // Freed, the same port is answered as it is.
    EXPECT_EQ(state::pick_worker_port("127.0.0.1", picked), picked);
    // A host that resolves to nothing leaves the preferred port.
    EXPECT_EQ(state::pick_worker_port("", 3838), 3838);
}

}
