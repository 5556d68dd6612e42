/*
 * Exercises creating, updating, listing and deleting profiles through a worker state, then
 * compares the reply with the in-memory list and the settings file. Creation picks an id and a
 * folder name but does not make the folder, so tests about deletion first write files there
 * themselves. Deletion is the risky part: it removes folders from disk, and several tests set up
 * folders that must survive it. One test calls the rule for refusing a removal directly, with
 * made-up paths.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "profiles/profile_management.h"
#include "support/profiles_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

// Wraps creation and update so that a test reads the resulting entry directly. Tests that expect
// an error call the underlying functions instead.
class ProfileManagementTest : public ProfilesFixture {
protected:
    // The default folder for new profiles, worked out here on its own so that the expected paths
    // do not come from the code under test.
    fs::path base() const { return app_data_dir() / "profiles"; }

    // A failure is recorded and an empty entry returned, because ASSERT cannot be used in a
    // function that returns a value. The test carries on, and its later checks then compare
    // against empty fields.
    ProfileEntry create(CreateProfileRequest const& request)
    {
        auto created = create_profile_internal(*state, request);
        EXPECT_TRUE(created) << created.error();
        return created ? *created : ProfileEntry {};
    }

    // Handles failure in the same way as create, so a refused update shows its error text along
    // with the checks that follow.
    ProfileEntry update(UpdateProfileRequest const& request)
    {
        auto updated = update_profile(*state, request);
        EXPECT_TRUE(updated) << updated.error();
        return updated ? *updated : ProfileEntry {};
    }
};

}

// White space shows which fields are cleaned: name, browser type and locale are trimmed, while the
// proxy, the proxy id and the remote id are stored exactly as given.
TEST_F(ProfileManagementTest, CreationFillsEveryFieldAndSavesTheProfile)
{
    ASSERT_TRUE(state);
    // Taken before the call as a lower bound, since the creation time itself cannot be known in
    // advance. Id, update time and fingerprint are then checked against the creation time in the
    // reply.
    auto before = WorkerState::now_millis();
    auto profile = create({ .name = "  Shop one ",
        .proxy = " 1.2.3.4:80 ",
        .proxy_id = " proxy9 ",
        .browser_type = " cloak ",
        .remote_profile_id = " r1 ",
        .remote_api_url = "http://127.0.0.1:50325",
        .locale = " vi-VN " });
    EXPECT_GE(profile.created_at, before);
    EXPECT_EQ(profile.id, "p" + std::to_string(profile.created_at));
    EXPECT_EQ(profile.updated_at, profile.created_at);
    EXPECT_EQ(profile.name, "Shop one");
    EXPECT_EQ(profile.profile_dir, path_text(base() / "Shop one"));
    EXPECT_EQ(profile.proxy, " 1.2.3.4:80 ");
    EXPECT_EQ(profile.proxy_id, " proxy9 ");
    EXPECT_EQ(profile.browser_type, "cloak");
    EXPECT_EQ(profile.remote_profile_id, " r1 ");
    EXPECT_EQ(profile.remote_api_url, "http://127.0.0.1:50325");
    EXPECT_EQ(profile.usage_notes, std::nullopt);
    EXPECT_EQ(profile.headless_override, std::nullopt);
    EXPECT_TRUE(profile.extensions.empty());

    // The creation time is the seed, so generating again with it gives the same fingerprint. Only
    // the locale has to be replaced, because the request named one.
    auto expected_fingerprint = WorkerState::generate_fingerprint(profile.created_at);
    expected_fingerprint.locale = "vi-VN";
    EXPECT_EQ(profile.fingerprint, expected_fingerprint);

    // The folder is only named, not made.
    EXPECT_FALSE(fs::exists(profile.profile_dir));
    // The whole entry is compared with the one in memory; for the settings file the id is enough
    // to show that the profile was saved.
    EXPECT_EQ(profiles(), std::vector { profile });
    EXPECT_EQ(settings_json()["profiles"][0]["id"], profile.id);
}

// A missing value, an empty one and one of white space must all lead to the same defaults. A blank
// name has no default and is refused.
TEST_F(ProfileManagementTest, CreationDefaultsBrowserTypeAndLocaleForBlankArguments)
{
    ASSERT_TRUE(state);
    for (std::optional<std::string> blank : { std::optional<std::string>(), std::optional<std::string>(""),
             std::optional<std::string>(" \t") }) {
        auto profile = create({ .name = "Plain", .browser_type = blank, .locale = blank });
        EXPECT_EQ(profile.browser_type, "adspower");
        ASSERT_TRUE(profile.fingerprint);
        EXPECT_EQ(profile.fingerprint->locale, "en-US");
        EXPECT_EQ(profile.proxy, std::nullopt);
    }
    EXPECT_EQ(create_profile_internal(*state, { .name = " \n " }).error(), "Profile name cannot be empty");
}

// The name is kept as typed and only the folder name is changed. Whatever the name holds, the
// folder must be a direct child of the base folder.
TEST_F(ProfileManagementTest, FolderNamesStayInsideTheBaseFolder)
{
    ASSERT_TRUE(state);
    struct Case {
        std::string name;
        std::string folder; // "{ms}" stands for the creation millisecond
    };
    // Separators, ":", "*" and the tab become "_", and trailing dots are cut. Thus "../../escape"
    // turns into the single component ".._.._escape", while ".." is left with nothing and takes
    // the creation time: created at 1700000000000, its folder is "_1700000000000".
    Case const cases[] = {
        { "a/b:c*d", "a_b_c_d" },
        { "Trip...", "Trip" },
        { "...", "_{ms}" },
        { "..", "_{ms}" },
        { "../../escape", ".._.._escape" },
        { "a\\..\\b", "a_.._b" },
        { "tab\there", "tab_here" },
    };
    for (auto const& [name, folder] : cases) {
        auto profile = create({ .name = name });
        auto expected = folder;
        // The time is known only after creation, so it is filled in here; 4 is the length of
        // "{ms}".
        if (auto at = expected.find("{ms}"); at != std::string::npos)
            expected.replace(at, 4, std::to_string(profile.created_at));
        EXPECT_EQ(profile.name, name);
        EXPECT_EQ(profile.profile_dir, path_text(base() / expected)) << name;
        // Comparing the parent catches a separator that slipped through, even if the expected text
        // in the table were wrong in the same way.
        EXPECT_EQ(fs::path(profile.profile_dir).parent_path(), base()) << name;
    }
}

TEST_F(ProfileManagementTest, TakenFolderNamesGetTheCreationMillisecond)
{
    ASSERT_TRUE(state);
    fs::create_directories(base() / "Taken");
    write_text(base() / "File", "x");
    // The link points to nothing. A check that follows links would call this name free, yet the
    // entry occupies it, so it has to count as taken just like a folder or a file.
    fs::create_symlink(temp / "missing", base() / "Link");
    for (char const* name : { "Taken", "File", "Link" }) {
        auto profile = create({ .name = name });
        EXPECT_EQ(profile.profile_dir, path_text(base() / fmt::format("{}_{}", name, profile.created_at)));
    }

    // Two profiles of one name created before either folder exists do not share a folder.
    auto first = create({ .name = "Twin" });
    // Nothing called "Twin" is on disk at this point, because creation does not make the folder.
    // The clash can be found only through the folder recorded for the first profile.
    auto second = create({ .name = "Twin" });
    EXPECT_EQ(first.profile_dir, path_text(base() / "Twin"));
    EXPECT_EQ(second.profile_dir, path_text(base() / fmt::format("Twin_{}", second.created_at)));
}

// Ids are built from the creation millisecond, and threads can easily ask within the same one.
// Choosing an id and a folder and adding the entry must therefore act as one step, or two profiles
// would end up sharing them.
TEST_F(ProfileManagementTest, ConcurrentCreationsGetDistinctIdsAndFolders)
{
    ASSERT_TRUE(state);
    constexpr int CREATORS = 3;
    constexpr int EACH = 4;
    std::vector<std::thread> threads;
    for (int creator = 0; creator < CREATORS; ++creator) {
        threads.emplace_back([this] {
            for (int made = 0; made < EACH; ++made)
                EXPECT_TRUE(create_profile_internal(*state, { .name = "Same" }));
        });
    }
    // The list is read only after every thread has ended, so the counts below are final.
    for (auto& thread : threads)
        thread.join();
    // Sets drop duplicates: with 3 threads making 4 profiles each, a size of 12 means that all
    // ids, and likewise all folders, differ. The settings file must hold 12 as well, so no save
    // may overwrite another thread's profile with an older list.
    std::set<std::string> ids;
    std::set<std::string> folders;
    for (auto const& profile : profiles()) {
        ids.insert(profile.id);
        folders.insert(profile.profile_dir);
    }
    EXPECT_EQ(ids.size(), std::size_t(CREATORS * EACH));
    EXPECT_EQ(folders.size(), std::size_t(CREATORS * EACH));
    EXPECT_EQ(settings_json()["profiles"].size(), std::size_t(CREATORS * EACH));
}

// The rows run in order on one profile and are not reset, so a row may rely on the state left by
// earlier ones. Keep that in mind when adding or moving a row.
TEST_F(ProfileManagementTest, UpdateAppliesEachArgumentByItsRule)
{
    ASSERT_TRUE(state);
    auto profile
        = create({ .name = "Shop", .proxy = "inline:1", .remote_profile_id = "r1", .remote_api_url = "http://a" });

    // The request leaves the id out, because the profile's id is not fixed when the table is
    // written; the loop adds it.
    struct Case {
        char const* what;
        UpdateProfileRequest request;
        std::function<void(ProfileEntry const&)> check;
    };
    Case const cases[] = {
        { "blank name is ignored", { .name = "  " }, [](auto const& p) { EXPECT_EQ(p.name, "Shop"); } },
        { "name trimmed", { .name = " Shop 2 " }, [](auto const& p) { EXPECT_EQ(p.name, "Shop 2"); } },
        { "proxy verbatim", { .proxy = " 5.6.7.8:9 " }, [](auto const& p) { EXPECT_EQ(p.proxy, " 5.6.7.8:9 "); } },
        { "blank proxy clears", { .proxy = " " }, [](auto const& p) { EXPECT_EQ(p.proxy, std::nullopt); } },
        { "proxy id wins over a proxy in the same call", { .proxy = "x:1", .proxy_id = "proxy5" },
            [](auto const& p) {
                // Both were sent, and the saved proxy id takes precedence: the inline "x:1" is
                // dropped, so the profile never holds two proxies at once.
                EXPECT_EQ(p.proxy_id, "proxy5");
                EXPECT_EQ(p.proxy, std::nullopt);
            } },
        { "white-space proxy id is kept", { .proxy = "x:1", .proxy_id = "  " },
            [](auto const& p) {
                // For the proxy id only the empty string means "clear". White space counts as a
                // value and is kept, unlike a blank inline proxy, which clears.
                EXPECT_EQ(p.proxy_id, "  ");
                EXPECT_EQ(p.proxy, std::nullopt);
            } },
        { "empty proxy id clears both", { .proxy = "x:1", .proxy_id = "" },
            [](auto const& p) {
                // An empty id clears the inline proxy too, even though the same request supplied
                // "x:1". A caller who wants an inline proxy has to leave the id out.
                EXPECT_EQ(p.proxy_id, std::nullopt);
                EXPECT_EQ(p.proxy, std::nullopt);
            } },
        { "blank browser type ignored", { .browser_type = " " },
            [](auto const& p) { EXPECT_EQ(p.browser_type, "adspower"); } },
        { "browser type trimmed", { .browser_type = " gologin " },
            [](auto const& p) { EXPECT_EQ(p.browser_type, "gologin"); } },
        { "remote ids kept for white space", { .remote_profile_id = " ", .remote_api_url = " " },
            [](auto const& p) {
                // The remote fields follow the rule of the proxy id: white space is stored
                // verbatim, and the next row clears both with empty strings.
                EXPECT_EQ(p.remote_profile_id, " ");
                EXPECT_EQ(p.remote_api_url, " ");
            } },
        { "empty remote ids clear", { .remote_profile_id = "", .remote_api_url = "" },
            [](auto const& p) {
                EXPECT_EQ(p.remote_profile_id, std::nullopt);
                EXPECT_EQ(p.remote_api_url, std::nullopt);
            } },
        { "notes trimmed", { .usage_notes = " for shop A " },
            [](auto const& p) { EXPECT_EQ(p.usage_notes, "for shop A"); } },
        { "blank notes clear", { .usage_notes = " " }, [](auto const& p) { EXPECT_EQ(p.usage_notes, std::nullopt); } },
    };
    for (auto const& [what, request, check] : cases) {
        SCOPED_TRACE(what);
        // A fresh copy for each row, as earlier rows have already changed the profile. There is
        // only one profile, so the first entry is the right one.
        auto const before = profiles().front();
        auto changed = request;
        changed.id = profile.id;
        auto updated = update(changed);
        check(updated);
        // Equality is allowed because two updates can fall within the same millisecond.
        EXPECT_GE(updated.updated_at, before.updated_at);
        // No update may touch these three. The folder in particular keeps its name when the
        // profile is renamed, so the browser data stays where it is.
        EXPECT_EQ(updated.id, before.id);
        EXPECT_EQ(updated.profile_dir, before.profile_dir);
        EXPECT_EQ(updated.fingerprint, before.fingerprint);
        EXPECT_EQ(profiles().front(), updated);
    }
}

// The limit is checked before the id, so an overlong note for an unknown profile reports the
// length and not the missing profile.
TEST_F(ProfileManagementTest, UsageNotesAreCountedInCharactersBeforeTheProfileIsLookedUp)
{
    ASSERT_TRUE(state);
    auto profile = create({ .name = "Shop" });
    std::string const message = "Ghi chú tình huống sử dụng tối đa 1000 ký tự.";

    std::string vietnamese;
    for (int count = 0; count < 1000; ++count)
        vietnamese += "ệ"; // three bytes each
    // 1000 characters take 3000 bytes here, so a count of bytes would refuse them. The surrounding
    // spaces and line break would make 1003 characters, which shows that trimming happens before
    // counting.
    EXPECT_EQ(update({ .id = profile.id, .usage_notes = "  " + vietnamese + "\n" }).usage_notes, vietnamese);
    // One more character makes 1001 and crosses the limit.
    EXPECT_EQ(update_profile(*state, { .id = profile.id, .usage_notes = vietnamese + "a" }).error(), message);
    EXPECT_EQ(update_profile(*state, { .id = "missing", .usage_notes = std::string(1001, 'a') }).error(), message);
    EXPECT_EQ(update_profile(*state, { .id = "missing" }).error(), "Profile not found: missing");
    // The id is not trimmed: one trailing space makes it unknown, and the message repeats it
    // exactly as received.
    EXPECT_EQ(update_profile(*state, { .id = profile.id + " " }).error(), "Profile not found: " + profile.id + " ");
}

// Two profiles with the same layout on disk stand side by side, so a removal that reaches too far
// would show up in the kept one.
TEST_F(ProfileManagementTest, DeletionRemovesFoldersAndTheActiveIdOnly)
{
    ASSERT_TRUE(state);
    auto doomed = create({ .name = "Doomed" });
    auto kept = create({ .name = "Kept" });
    write_text(fs::path(doomed.profile_dir) / "Default" / "Cookies", "c");
    write_text(fs::path(kept.profile_dir) / "Default" / "Cookies", "c");
    auto const extensions = app_data_dir() / "profile-extensions";
    write_text(extensions / doomed.id / "ext" / "manifest.json", "{}");
    write_text(extensions / kept.id / "ext" / "manifest.json", "{}");
    // Both the active id and the selected folder point at the doomed profile, so the test can tell
    // which of the two deletion resets.
    ASSERT_TRUE(state->active_profile_id().set(doomed.id));
    ASSERT_TRUE(state->selected_profile_dir().set(doomed.profile_dir));

    auto deleted = delete_profile(*state, doomed.id);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(fs::exists(doomed.profile_dir));
    EXPECT_FALSE(fs::exists(extensions / doomed.id));
    EXPECT_TRUE(fs::exists(fs::path(kept.profile_dir) / "Default" / "Cookies"));
    EXPECT_TRUE(fs::exists(extensions / kept.id / "ext" / "manifest.json"));
    EXPECT_EQ(profiles(), std::vector { kept });
    EXPECT_EQ(state->active_profile_id().snapshot().value(), std::optional<std::string>());
    // The selected folder keeps its old value although that folder is gone; only the active id is
    // cleared, in memory and as a null in the file.
    EXPECT_EQ(state->selected_profile_dir().snapshot().value(), std::optional(doomed.profile_dir));
    auto const written = settings_json();
    EXPECT_EQ(written["profiles"].size(), 1u);
    EXPECT_TRUE(written["active_profile_id"].is_null());

    // A profile whose folder never existed goes without error; an unknown id changes nothing and writes nothing.
    auto never_opened = create({ .name = "Never" });
    EXPECT_EQ(delete_profile(*state, never_opened.id), true);
    // Comparing the whole text before and after shows that deleting an unknown id, which answers
    // false and not an error, leaves the settings as they were.
    auto const text = settings_text();
    EXPECT_EQ(delete_profile(*state, "p0"), false);
    EXPECT_EQ(settings_text(), text);
}

// Covers paths that deletion has to leave alone although a profile names them: a regular file, and
// a folder that a remaining profile still lists.
TEST_F(ProfileManagementTest, DeletionKeepsAFileAndAFolderAnotherProfileStillUses)
{
    ASSERT_TRUE(state);
    auto const file = base() / "plain-file";
    write_text(file, "x");
    add_profile("file", path_text(file));
    auto const shared = base() / "shared";
    write_text(shared / "data", "x");
    add_profile("first", path_text(shared));
    add_profile("second", path_text(shared));
    // The same id a second time with another folder, to show that deletion drops every entry with
    // the id but takes the folder from the first match.
    add_profile("second", "/elsewhere/second-copy");

    EXPECT_EQ(delete_profile(*state, "file"), true);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(delete_profile(*state, "first"), true);
    // After "first" is gone, "second" still names this folder, so the data has to stay.
    EXPECT_TRUE(fs::exists(shared / "data"));
    // Both entries with the id go; the folder is the first one's, now used by nobody.
    EXPECT_EQ(delete_profile(*state, "second"), true);
    EXPECT_TRUE(profiles().empty());
    EXPECT_FALSE(fs::exists(shared));
}

// A profile may have been pointed at one of the application's own folders. Its entry is still
// removed and the answer is still true, but the folder has to stay.
TEST_F(ProfileManagementTest, DeletionNeverRemovesTheApplicationsOwnFolders)
{
    ASSERT_TRUE(state);
    write_text(base() / "other" / "data", "x");
    write_text(app_data_dir() / "flows" / "mine.json", "{}");
    // Each round adds one profile and deletes it again, so the folders are tested one by one and
    // the id "bad" never stands twice in the list.
    for (auto const& folder : { base(), app_data_dir(), app_data_dir() / "flows", temp / "data", temp / "home" }) {
        fs::create_directories(folder);
        add_profile("bad", path_text(folder));
        EXPECT_EQ(delete_profile(*state, "bad"), true) << folder;
        EXPECT_TRUE(fs::exists(folder)) << folder;
    }
    add_profile("relative", "relative-folder");
    EXPECT_EQ(delete_profile(*state, "relative"), true);
    // Files deep inside show that the folders were not emptied either; a check on the folder alone
    // would miss that.
    EXPECT_TRUE(fs::exists(base() / "other" / "data"));
    EXPECT_TRUE(fs::exists(app_data_dir() / "flows" / "mine.json"));
}

// Calls the decision itself, which answers with a reason to refuse or with nothing if the folder
// may go. That allows paths such as "/" and "/home", which no test should try to delete for real.
TEST(ProfileFolderRemoval, RefusesFoldersThatHoldProtectedOnesOrCannotBePlaced)
{
    // A folder is refused if it equals one of these or contains one. "/data" holds "/data/app" and
    // is refused, while "/data/app/profiles/Alpha" lies below them and may go.
    std::vector<fs::path> const kept { "/data/app", "/data/app/profiles", "/home/ann" };
    struct Case {
        std::string folder;
        bool shared;
        bool removable;
    };
    // Paths are resolved before comparison: "/data/app/profiles/Alpha/../.." comes down to
    // "/data/app", and a trailing slash changes nothing. Lying outside the base folder is no
    // reason to refuse, as the "/mnt" row shows, but a relative or empty path is.
    Case const cases[] = {
        { "/data/app/profiles/Alpha", false, true },
        { "/mnt/old-base/Alpha", false, true },
        { "/data/app/profiles/Alpha", true, false },
        { "/data/app/profiles", false, false },
        { "/data/app/profiles/", false, false },
        { "/data/app", false, false },
        { "/data", false, false },
        { "/", false, false },
        { "/home", false, false },
        { "/home/ann", false, false },
        { "/data/app/profiles/Alpha/../..", false, false },
        { "/data/./app", false, false },
        { "relative", false, false },
        { "", false, false },
    };
    for (auto const& [folder, shared, removable] : cases) {
        auto refusal = helpers::profile_folder_removal_refusal(folder, kept, shared);
        EXPECT_EQ(!refusal.has_value(), removable) << folder << ": " << refusal.value_or("");
    }
}

// The breaks add up and are not undone, so their order matters. The lock of the profile list comes
// last, because once it is broken the calls cannot get as far as the other failures.
TEST_F(ProfileManagementTest, BrokenLocksAndFailedWritesAnswerTheirMessages)
{
    ASSERT_TRUE(state);
    auto profile = create({ .name = "Shop" });

    break_settings_writes();
    EXPECT_EQ(create_profile_internal(*state, { .name = "New" }).error(), "Failed to lock sensitive page guard");
    // The profile that could not be saved is still in memory, so the list holds two. The rename
    // below behaves alike: an error is returned, yet the new name stays.
    EXPECT_EQ(list_profiles_internal(*state)->size(), 2u);
    EXPECT_EQ(update_profile(*state, { .id = profile.id, .name = "Renamed" }).error(),
        "Failed to lock sensitive page guard");
    EXPECT_EQ(profiles().front().name, "Renamed");

    state->active_profile_id().break_for_testing();
    EXPECT_EQ(delete_profile(*state, profile.id).error(), "Failed to lock active profile id");
    // The entry had already left the list when the active id could not be locked, so an error from
    // deletion does not mean that the profile is still there. The one that remains is "New".
    EXPECT_EQ(profiles().size(), 1u);

    state->profiles_base_dir().break_for_testing();
    EXPECT_EQ(create_profile_internal(*state, { .name = "Other" }).error(), "Failed to lock profiles base dir");
    state->profiles().break_for_testing();
    EXPECT_EQ(list_profiles_internal(*state).error(), "Failed to lock profiles");
    // This id was deleted above, yet the lock is reported and not a missing profile, since the
    // list cannot be searched at all.
    EXPECT_EQ(update_profile(*state, { .id = profile.id }).error(), "Failed to lock profiles");
    EXPECT_EQ(delete_profile(*state, profile.id).error(), "Failed to lock profiles");
}
