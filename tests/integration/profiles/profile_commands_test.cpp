/*
 * Calls the profile, proxy and folder commands by name and compares the JSON they answer. Each
 * call finds the command's row, finds the handler bound under the same name and dispatches the two
 * with the arguments to the state held by the app handle. Steps in a test build on one another:
 * ids and folders from a create answer feed the later edits, opens and deletes. The restart test
 * swaps in a second state and compares its answers with those taken before.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "core/text.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "support/command_answers.h"
#include "support/profiles_fixture.h"

using namespace zolta;
using Json = nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The profile and proxy commands as the web interface reaches them: arguments read by the command table's rows,
// answers in their JSON form, state kept in the settings file across a restart.
class ProfileCommandsTest : public ProfilesFixture {
protected:
    // This body runs after the base class is constructed, so `state` has to be set there already.
    // The handlers get their state through the app handle, which is why it is handed over before
    // the first call.
    ProfileCommandsTest()
    {
        shell::bind_profile_commands(m_bindings);
        shell::bind_proxy_commands(m_bindings);
        m_app.manage(state);
    }

    // The runtime is shut down while the bindings and the app handle still exist; members are
    // destroyed only after this body has run.
    ~ProfileCommandsTest() override { m_runtime.shutdown(); }

    // Fails with separate texts for a command that has no row in the table and for one that has a
    // row but no handler bound here. That tells a missing table entry from a missing binding.
    Result<ordered_json> call(std::string_view name, Json const& args = Json::object())
    {
        auto const* row = shell::find_command(name);
        if (!row)
            return fail("no row for {}", name);
        for (auto const& [bound, handler] : m_bindings.entries()) {
            if (bound == name)
                return answer_value(shell::dispatch_command(*row, handler, m_app, args));
        }
        return fail("not bound: {}", name);
    }

    // For steps that have to succeed. It uses EXPECT because ASSERT cannot be used in a function
    // that returns a value; on failure the test goes on with a null JSON value.
    ordered_json must_call(std::string_view name, Json const& args = Json::object())
    {
        auto answer = call(name, args);
        EXPECT_TRUE(answer) << name << ": " << answer.error();
        return answer ? *answer : ordered_json();
    }

    // An ordered_json object keeps insertion order, so comparing this list checks the order of the
    // keys as well as their names.
    static std::vector<std::string> keys_of(ordered_json const& object)
    {
        std::vector<std::string> keys;
        for (auto const& [key, value] : object.items())
            keys.push_back(key);
        return keys;
    }

    // The runtime is declared before the app handle, which is built from it. Members are destroyed
    // in reverse order, so the handle goes first.
    Runtime m_runtime { 1 };
    shell::AppHandle m_app { m_runtime, {} };
    shell::CommandBindings m_bindings;
};

}

// Follows one proxy from creation to a repeated delete.
TEST_F(ProfileCommandsTest, ProxyCommandsAnswerRecordsAndTreatNullAsNotGiven)
{
    ASSERT_TRUE(state);
    EXPECT_EQ(must_call("list_proxies"), ordered_json::array());

    auto created = must_call("create_proxy",
        { { "name", "Office" }, { "server", "10.0.0.1:80" }, { "protocol", "http" }, { "username", "ann" },
            { "password", nullptr }, { "notes", "desk" } });
    // An unset field still has its key: "password" is present with a null value instead of being
    // left out.
    EXPECT_EQ(keys_of(created),
        (std::vector<std::string> {
            "id", "name", "server", "username", "password", "protocol", "notes", "createdAt" }));
    EXPECT_TRUE(created["password"].is_null());
    auto const id = created["id"].get<std::string>();

    // Null leaves a field as it was, so the name and the notes survive, while the password that
    // was null at creation becomes "pw".
    auto updated = must_call("update_proxy",
        { { "id", id }, { "name", nullptr }, { "notes", nullptr }, { "password", "pw" } });
    EXPECT_EQ(updated["name"], "Office");
    EXPECT_EQ(updated["notes"], "desk");
    EXPECT_EQ(updated["password"], "pw");
    EXPECT_EQ(must_call("list_proxies"), ordered_json::array({ updated }));

    // The server is not what fails here; "ftp" is refused because it is not one of the three
    // protocol names.
    EXPECT_EQ(call("create_proxy", { { "name", "x" }, { "server", "s" }, { "protocol", "ftp" } }).error(),
        "Invalid protocol: ftp. Must be http, socks5, or https");
    // Deleting an id that is already gone answers false and is no error.
    EXPECT_EQ(must_call("delete_proxy", { { "id", id } }), ordered_json(true));
    EXPECT_EQ(must_call("delete_proxy", { { "id", id } }), ordered_json(false));
}

// Follows one profile through its whole life. Nearly every step uses the id from the create
// answer, and the checks after the delete rely on the profile having been active.
TEST_F(ProfileCommandsTest, ProfileCommandsCreateEditOpenAndDelete)
{
    ASSERT_TRUE(state);
    EXPECT_EQ(must_call("get_active_profile_id"), ordered_json(nullptr));

    // The name is given with spaces around it and stored as "Shop". No proxy is created in this
    // test, yet the profile may name "proxy1".
    auto created = must_call("create_profile",
        { { "name", " Shop " }, { "proxy", nullptr }, { "proxyId", "proxy1" }, { "browserType", "cloak" },
            { "locale", "vi-VN" } });
    EXPECT_EQ(keys_of(created),
        (std::vector<std::string> { "id", "name", "profileDir", "proxy", "createdAt", "updatedAt", "fingerprint",
            "headlessOverride", "browserType", "proxyId", "remoteProfileId", "remoteApiUrl", "usageNotes",
            "extensions" }));
    EXPECT_EQ(created["name"], "Shop");
    // The locale is passed as a plain argument but stored inside the fingerprint.
    EXPECT_EQ(created["fingerprint"]["locale"], "vi-VN");
    EXPECT_EQ(created["extensions"], ordered_json::array());
    auto const id = created["id"].get<std::string>();
    auto const folder = created["profileDir"].get<std::string>();

    // An empty "proxyId" clears the field to null, and the notes are trimmed like the name.
    auto updated = must_call("update_profile", { { "id", id }, { "proxyId", "" }, { "usageNotes", " notes " } });
    EXPECT_TRUE(updated["proxyId"].is_null());
    EXPECT_EQ(updated["usageNotes"], "notes");

    auto overridden = must_call("set_profile_headless_override", { { "id", id }, { "headlessOverride", true } });
    EXPECT_EQ(overridden["headlessOverride"], true);
    // Null has a meaning of its own in this command: it removes the override, where null in
    // update_proxy leaves the value alone.
    overridden = must_call("set_profile_headless_override", { { "id", id }, { "headlessOverride", nullptr } });
    EXPECT_TRUE(overridden["headlessOverride"].is_null());
    EXPECT_EQ(must_call("list_profiles"), ordered_json::array({ overridden }));

    // Opening answers the settings and not the profile. The profile's folder becomes the selected
    // folder, and set_active_profile gives the same answer.
    auto settings = must_call("open_profile", { { "id", id } });
    EXPECT_EQ(settings["selectedProfileDir"], folder);
    EXPECT_EQ(must_call("set_active_profile", { { "id", id } }), settings);
    EXPECT_EQ(must_call("get_profile_settings"), settings);
    EXPECT_EQ(must_call("get_active_profile_id"), ordered_json(id));
    EXPECT_EQ(call("open_profile", { { "id", "p0" } }).error(), "Profile not found: p0");

    // This setting is global and separate from the profile's override, which was cleared above.
    // The command answers null, so the value is read back with its own command.
    EXPECT_EQ(must_call("set_headless_mode", { { "headless", true } }), ordered_json(nullptr));
    EXPECT_EQ(must_call("get_headless_mode"), ordered_json(true));

    EXPECT_EQ(must_call("delete_profile", { { "id", id } }), ordered_json(true));
    EXPECT_EQ(must_call("delete_profile", { { "id", id } }), ordered_json(false));
    EXPECT_EQ(must_call("list_profiles"), ordered_json::array());
    // Deleting the active profile also clears the active id.
    EXPECT_EQ(must_call("get_active_profile_id"), ordered_json(nullptr));
    // The selected folder outlives the deleted profile.
    EXPECT_EQ(must_call("get_profile_settings")["selectedProfileDir"], folder);
}

// Covers the base folder for new profiles and the folder selected by hand, which are two separate
// settings.
TEST_F(ProfileCommandsTest, FolderCommandsAnswerTrimmedPaths)
{
    ASSERT_TRUE(state);
    auto const base = temp / "base";
    EXPECT_EQ(must_call("set_profiles_base_dir", { { "path", " " + base.string() + " " } }),
        ordered_json(base.string()));
    EXPECT_EQ(must_call("get_profiles_base_dir"), ordered_json(base.string()));
    auto created = must_call("create_profile", { { "name", "Shop" } });
    // A new profile's folder is the base folder joined with its name, here base/Shop.
    EXPECT_EQ(created["profileDir"], (base / "Shop").string());

    auto settings = must_call("set_profile_dir", { { "profileDir", (temp / "chosen").string() } });
    EXPECT_EQ(settings["selectedProfileDir"], (temp / "chosen").string());
    // Null clears the selection here. The effective folder then falls back to default-profile in
    // the app's data folder, while the selected one stays null.
    settings = must_call("set_profile_dir", { { "profileDir", nullptr } });
    EXPECT_TRUE(settings["selectedProfileDir"].is_null());
    EXPECT_EQ(settings["effectiveProfileDir"], path_text(app_data_dir() / "default-profile"));
}

// /proc and /sys are file systems made by the Linux kernel, where no profile folder can be
// created. Both folder commands must refuse them and say which file system it is.
TEST_F(ProfileCommandsTest, FoldersOfTheKernelsFileSystemsAreRefusedWithTheReason)
{
    ASSERT_TRUE(state);
    // Taken before the refused calls, to show afterwards that none of them changed a value.
    auto const base_before = must_call("get_profiles_base_dir");
    auto const settings_before = must_call("get_profile_settings");
    auto const profiles_before = must_call("list_profiles");
    // The third folder names an entry that /proc/self does not have, so the check has to cover
    // folders that do not exist yet.
    for (auto const& [folder, file_system] : { std::pair<char const*, char const*> { "/proc/self", "proc" },
             { "/sys/kernel", "sysfs" }, { "/proc/self/profiles", "proc" } }) {
        SCOPED_TRACE(folder);
        auto const reason = fmt::format("the kernel's {} file system", file_system);
        auto base = call("set_profiles_base_dir", { { "path", folder } });
        ASSERT_FALSE(base);
        // Only the reason is searched for, so the rest of the message may differ between the two
        // commands.
        EXPECT_NE(base.error().find(reason), std::string::npos) << base.error();
        auto selected = call("set_profile_dir", { { "profileDir", folder } });
        ASSERT_FALSE(selected);
        EXPECT_NE(selected.error().find(reason), std::string::npos) << selected.error();
    }
    EXPECT_EQ(must_call("get_profiles_base_dir"), base_before);
    EXPECT_EQ(must_call("get_profile_settings"), settings_before);

    // A settings file written elsewhere may still name such a base folder: no profile is made whose folder
    // could never be.
    ASSERT_TRUE(state->profiles_base_dir().set(fs::path("/proc/self")));
    // The base folder was just set on the state itself, past the command that would refuse it, so
    // this reaches the check that create_profile makes on its own.
    auto created = call("create_profile", { { "name", "Shop" } });
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("the kernel's proc file system"), std::string::npos) << created.error();
    EXPECT_EQ(must_call("list_profiles"), profiles_before);
}

// Changes a value of each kind, builds a second state and expects the same answers from it.
TEST_F(ProfileCommandsTest, EverythingSurvivesARestart)
{
    ASSERT_TRUE(state);
    auto const base = temp / "base";
    must_call("set_profiles_base_dir", { { "path", base.string() } });
    auto proxy
        = must_call("create_proxy", { { "name", "Office" }, { "server", "10.0.0.1:80" }, { "protocol", "socks5" } });
    must_call("create_profile", { { "name", "One" } });
    auto second = must_call("create_profile", { { "name", "Two" }, { "proxyId", proxy["id"] } });
    // False is a set override and not the same as null; the comparison of the profile lists after
    // the restart would show it if the two were mixed up.
    must_call("set_profile_headless_override", { { "id", second["id"] }, { "headlessOverride", false } });
    must_call("set_headless_mode", { { "headless", true } });
    must_call("open_profile", { { "id", second["id"] } });
    // A folder chosen by hand is replaced at start-up by the folder of the profile that resolves as active.
    must_call("set_profile_dir", { { "profileDir", (temp / "chosen").string() } });
    // Taken after the last change, so it includes the override and the proxy id of the second
    // profile.
    auto const profiles_before = must_call("list_profiles");

    auto restarted = create_state();
    ASSERT_TRUE(restarted);
    state = restarted;
    // The handlers reach the state through the app handle. Without this line they would go on
    // answering from the first state, and the checks below would prove nothing about the restart.
    m_app.manage(state);
    EXPECT_EQ(must_call("list_profiles"), profiles_before);
    EXPECT_EQ(must_call("list_proxies"), ordered_json::array({ proxy }));
    EXPECT_EQ(must_call("get_headless_mode"), ordered_json(true));
    EXPECT_EQ(must_call("get_profiles_base_dir"), ordered_json(base.string()));
    EXPECT_EQ(must_call("get_active_profile_id"), second["id"]);
    // The folder is the second profile's own and no longer the one chosen by hand just before the
    // restart.
    EXPECT_EQ(must_call("get_profile_settings")["selectedProfileDir"], second["profileDir"]);
}
