/*
 * Tests the commands that choose the active profile, the selected profile folder, the base folder
 * for profiles and headless mode. Each command changes shared state guarded by locks and then
 * saves the settings, so the tests compare the returned value, the state in memory and the JSON on
 * disk. Locks are broken on purpose to show which one a command reaches first and what has already
 * changed when it fails. The folder tests use real directories, links and files in a temporary
 * place.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "profiles/active_profile.h"
#include "support/profiles_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

class ActiveProfileTest : public ProfilesFixture {
protected:
    // The folder reported as effective when none is selected, in the same text form that the
    // settings use.
    std::string default_profile_dir() const { return path_text(app_data_dir() / "default-profile"); }
};

}

TEST_F(ActiveProfileTest, OpeningAProfileMakesItActiveAndSelectsItsFolder)
{
    ASSERT_TRUE(state);
    EXPECT_EQ(get_active_profile_id(*state).value(), std::optional<std::string>());
    add_profile("p1", "/profiles/One");
    add_profile("p2", "/profiles/Two");
    // p1 is active once both profiles are added, so opening p2 below is a real change.
    EXPECT_EQ(get_active_profile_id(*state).value(), std::optional<std::string>("p1"));

    // Both commands are held to the same result: the id and the folder change together, in memory
    // and on disk.
    for (auto open : { &open_profile, &set_active_profile }) {
        auto settings = open(*state, "p2");
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->selected_profile_dir, "/profiles/Two");
        EXPECT_EQ(settings->effective_profile_dir, "/profiles/Two");
        EXPECT_EQ(get_active_profile_id(*state).value(), std::optional<std::string>("p2"));
        auto written = settings_json();
        EXPECT_EQ(written["active_profile_id"], "p2");
        EXPECT_EQ(written["profile_dir"], "/profiles/Two");
        // Goes back to p1 so that the second command also starts from another profile, and so that
        // p1 is active for the checks after the loop.
        ASSERT_TRUE(open_profile(*state, "p1"));
    }
    // Opening creates no folder.
    EXPECT_FALSE(fs::exists("/profiles/Two"));

    auto const text = settings_text();
    // Ids are matched exactly, without trimming. The leading space is kept in the message, which
    // is why two spaces follow the colon.
    EXPECT_EQ(open_profile(*state, " p2").error(), "Profile not found:  p2");
    EXPECT_EQ(get_active_profile_id(*state).value(), std::optional<std::string>("p1"));
    EXPECT_EQ(settings_text(), text);
}

TEST_F(ActiveProfileTest, OpeningReportsEachBrokenLockUnderItsOwnName)
{
    ASSERT_TRUE(state);
    add_profile("p1", "/profiles/One");
    // A broken lock stays broken, so the locks are broken in the reverse of the order in which
    // open_profile takes them: profiles, selected folder, active id. Each newly broken lock is
    // then met before the earlier ones and its own message shows.
    state->active_profile_id().break_for_testing();
    EXPECT_EQ(open_profile(*state, "p1").error(), "Failed to lock active profile id");
    EXPECT_EQ(get_active_profile_id(*state).error(), "Failed to lock active profile id");
    // The folder was already selected when the id could not be set.
    EXPECT_EQ(state->selected_profile_dir().snapshot().value(), std::optional<std::string>("/profiles/One"));

    state->selected_profile_dir().break_for_testing();
    EXPECT_EQ(open_profile(*state, "p1").error(), "Failed to lock profile dir");
    // The same broken folder lock is reported under another name here, because the settings
    // commands word the failure differently from open_profile.
    EXPECT_EQ(get_profile_settings(*state).error(), "Failed to lock profile settings");
    EXPECT_EQ(set_profile_dir(*state, std::nullopt).error(), "Failed to lock profile settings");

    state->profiles().break_for_testing();
    EXPECT_EQ(open_profile(*state, "p1").error(), "Failed to lock profiles");
    EXPECT_EQ(set_profile_headless_override(*state, "p1", true).error(), "Failed to lock profiles");
}

TEST_F(ActiveProfileTest, ChoosingAFolderByHandCreatesItOrClearsTheSelection)
{
    ASSERT_TRUE(state);
    add_profile("p1", "/profiles/One");
    ASSERT_TRUE(open_profile(*state, "p1"));

    auto const nested = temp / "chosen" / "a" / "b";
    // Surrounding blanks are trimmed, and all missing parents of the folder are created.
    auto settings = set_profile_dir(*state, "  " + nested.string() + "\t");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(settings->selected_profile_dir, path_text(nested));
    EXPECT_EQ(settings_json()["profile_dir"], path_text(nested));
    // Choosing a folder by hand changes only the folder; the profile opened earlier stays active.
    EXPECT_EQ(get_active_profile_id(*state).value(), std::optional<std::string>("p1"));

    for (std::optional<std::string> clear : { std::optional<std::string>(), std::optional<std::string>(""),
             std::optional<std::string>(" \n") }) {
        // Selects a folder again before each clearing, or the later passes would find the
        // selection already empty and prove nothing.
        ASSERT_TRUE(set_profile_dir(*state, nested.string()));
        auto cleared = set_profile_dir(*state, clear);
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_EQ(cleared->selected_profile_dir, std::nullopt);
        // With nothing selected, the effective folder falls back to the default one while the
        // stored value becomes null.
        EXPECT_EQ(cleared->effective_profile_dir, default_profile_dir());
        EXPECT_TRUE(settings_json()["profile_dir"].is_null());
    }

    // A regular file stands where a parent folder is needed, so the directory cannot be created
    // whatever the user's permissions.
    write_text(temp / "file", "x");
    auto const blocked = temp / "file" / "inside";
    EXPECT_TRUE(set_profile_dir(*state, blocked.string())
                    .error()
                    .starts_with(fmt::format("Cannot create selected profile dir \"{}\": ", blocked.string())));
    // The loop left the selection cleared, and the failed call must not have stored its path.
    EXPECT_EQ(get_profile_settings(*state)->selected_profile_dir, std::nullopt);
}

TEST_F(ActiveProfileTest, TheBaseFolderIsCreatedTrimmedAndUsedForLaterProfiles)
{
    ASSERT_TRUE(state);
    EXPECT_EQ(get_profiles_base_dir(*state), path_text(app_data_dir() / "profiles"));
    EXPECT_EQ(set_profiles_base_dir(*state, " \t").error(), "Path cannot be empty");

    // The default folder with a trailing separator is the default folder: nothing custom is stored.
    ASSERT_TRUE(set_profiles_base_dir(*state, path_text(app_data_dir() / "profiles") + "/"));
    EXPECT_TRUE(settings_json()["profiles_base_dir"].is_null());

    auto const folder = temp / "new base" / "inner";
    // Only the outer spaces are trimmed; the one inside "new base" belongs to the name and must
    // survive.
    auto set = set_profiles_base_dir(*state, " " + folder.string() + " ");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(get_profiles_base_dir(*state), folder.string());
    EXPECT_EQ(settings_json()["profiles_base_dir"], folder.string());

    write_text(temp / "file", "x");
    EXPECT_TRUE(set_profiles_base_dir(*state, (temp / "file" / "x").string())
                    .error()
                    .starts_with(fmt::format("Cannot create directory \"{}\": ", (temp / "file" / "x").string())));
    // The refused path must not replace the base folder set before it.
    EXPECT_EQ(get_profiles_base_dir(*state), folder.string());

    state->profiles_base_dir().break_for_testing();
    EXPECT_EQ(get_profiles_base_dir(*state).error(), "Failed to lock profiles base dir");
    // The folder is created before the lock is taken, so the call fails and yet leaves the new
    // directory behind, as the next check shows.
    EXPECT_EQ(set_profiles_base_dir(*state, (temp / "later").string()).error(), "Failed to lock profiles base dir");
    EXPECT_TRUE(fs::is_directory(temp / "later"));
}

// A folder setting answers ok only for a folder that exists or was made: a name that a dangling link, a loop of
// links or a file has, or a path the system would cut at a NUL byte, is refused, and nothing is kept.
TEST_F(ActiveProfileTest, FolderSettingsAnswerOkOnlyForAFolder)
{
    ASSERT_TRUE(state);
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    // The two links point at each other, so resolving either one never reaches a folder.
    fs::create_symlink(temp / "loop-b", temp / "loop-a");
    fs::create_symlink(temp / "loop-a", temp / "loop-b");
    write_text(temp / "file", "x");
    auto const base_before = get_profiles_base_dir(*state).value();
    struct Case {
        std::string path;
        std::string error;
    };
    // The numbers are Linux error codes. The last path is built with an explicit length of 6, the
    // NUL and the five characters after it; without the length the literal would end at the NUL
    // and add nothing.
    std::vector<Case> const cases = {
        { (temp / "dangling").string(), "No such file or directory (os error 2)" },
        { (temp / "loop-a").string(), "Too many levels of symbolic links (os error 40)" },
        { (temp / "loop-a" / "inner").string(), "Too many levels of symbolic links (os error 40)" },
        { (temp / "file").string(), "File exists (os error 17)" },
        { (temp / "cut").string() + std::string("\0.evil", 6), std::string(PATH_HOLDS_NUL) },
    };
    for (auto const& entry : cases) {
        auto base = set_profiles_base_dir(*state, entry.path);
        ASSERT_FALSE(base) << entry.path;
        // The two commands begin their messages differently, so only the shared ending, the cause,
        // is compared.
        EXPECT_TRUE(base.error().ends_with(entry.error)) << base.error();
        auto selected = set_profile_dir(*state, entry.path);
        ASSERT_FALSE(selected) << entry.path;
        EXPECT_TRUE(selected.error().ends_with(entry.error)) << selected.error();
    }
    EXPECT_EQ(get_profiles_base_dir(*state), base_before);
    EXPECT_EQ(get_profile_settings(*state)->selected_profile_dir, std::nullopt);
    // This folder would exist if the path had been passed on and cut at the NUL byte.
    EXPECT_FALSE(fs::exists(temp / "cut"));
    // No settings file at all shows that none of the refused calls got as far as saving.
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(ActiveProfileTest, HeadlessModeAndOverridesAreSaved)
{
    ASSERT_TRUE(state);
    add_profile("p1", "/profiles/One");
    ASSERT_TRUE(set_headless_mode(*state, true));
    EXPECT_EQ(get_headless_mode(*state), true);
    EXPECT_EQ(settings_json()["headless_mode"], true);

    // Taken before the changes as a lower bound for updated_at. The comparison allows equality
    // because a change can fall within the same millisecond.
    auto before = WorkerState::now_millis();
    // Covers all three states of the override: forced off, forced on and not set. The last comes
    // after a set value, so it also shows that an override can be removed, which is written as
    // null.
    for (std::optional<bool> value : { std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>() }) {
        auto profile = set_profile_headless_override(*state, "p1", value);
        ASSERT_TRUE(profile) << profile.error();
        EXPECT_EQ(profile->headless_override, value);
        EXPECT_GE(profile->updated_at, before);
        // The returned profile must equal the stored one, so the caller does not receive a copy
        // that differs from the state.
        EXPECT_EQ(profiles().front(), *profile);
        auto const written = settings_json()["profiles"][0]["headlessOverride"];
        if (value)
            EXPECT_EQ(written, *value);
        else
            EXPECT_TRUE(written.is_null());
    }
    // Ids are case-sensitive, so P1 does not find p1.
    EXPECT_EQ(set_profile_headless_override(*state, "P1", true).error(), "Profile not found: P1");

    break_settings_writes();
    EXPECT_EQ(set_headless_mode(*state, false).error(), "Failed to lock sensitive page guard");
    // The new mode is already in memory when saving fails and is not rolled back: the call reports
    // an error, yet the mode has gone from true to false.
    EXPECT_EQ(get_headless_mode(*state), false);
    state->headless_mode().break_for_testing();
    EXPECT_EQ(get_headless_mode(*state).error(), "Failed to lock headless mode");
    // Saving is still broken here, but the mode's own lock is taken first and so names the error.
    EXPECT_EQ(set_headless_mode(*state, true).error(), "Failed to lock headless mode");
}

TEST_F(ActiveProfileTest, RelativeFoldersAreTakenInsideTheDataFolderWhereTheWorkerRuns)
{
    ASSERT_TRUE(state);
    auto const base = app_data_dir() / "my profiles";
    // A relative path is trimmed and then resolved against the data folder. The absolute result is
    // what gets returned and saved, so its meaning does not depend on the directory a process runs
    // in.
    EXPECT_EQ(set_profiles_base_dir(*state, " my profiles "), path_text(base));
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_EQ(settings_json()["profiles_base_dir"], path_text(base));

    auto const chosen = app_data_dir() / "chosen" / "inner";
    auto settings = set_profile_dir(*state, "chosen/inner");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->selected_profile_dir, path_text(chosen));
    EXPECT_TRUE(fs::is_directory(chosen));
    // Resolving against the current directory would have created the folder here instead.
    EXPECT_FALSE(fs::exists(fs::current_path() / "chosen" / "inner"));
}
