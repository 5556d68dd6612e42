/*
 * Tests which folders may be granted to the application and how the granted list is kept. The
 * table tests hand plain text paths, a made-up home and a made-up data folder to
 * folder_grant_rejection, so nothing has to exist on disk. The fixture tests send real folders
 * under a temporary directory through add_allowed_folder and remove_allowed_folder, then compare
 * the returned list, the list in memory and the settings file. An update changes the list in
 * memory first and saves it afterwards, so a broken lock and a failed save leave different traces.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/folder_grants.h"
#include "state/media_library.h"
#include "support/state_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

// The messages are compared whole, so a change of wording in the program has to be repeated here
// and in the output-folder table of the media library tests.
std::string const ROOT = "Không cấp được cả ổ đĩa — chọn một thư mục cụ thể.";
std::string const HOME
    = "Không cấp được cả thư mục người dùng — nó chứa khoá SSH, mật khẩu trình duyệt và dữ liệu của mọi app.";
std::string const CREDENTIALS = "Thư mục chứa thông tin đăng nhập — không cấp được.";
std::string const HIDDEN = "Thư mục ẩn (chứa cấu hình, token của các app khác) — không cấp được.";
std::string const APP_DATA = "Thư mục dữ liệu ứng dụng (cookie, mật khẩu trình duyệt, keychain) — không cấp được.";
std::string const SYSTEM = "Thư mục hệ thống — không cấp được.";
std::string const OWN_DATA = "Thư mục dữ liệu của Zolta (chứa khoá API và thư viện flow) — không cấp được.";
std::string const GRANTED = "";

struct GrantCase {
    char const* folder;
    std::string const& expected; // empty: the folder may be granted
};

void expect_rejections(fs::path const& home, std::vector<fs::path> const& own, std::vector<GrantCase> const& cases)
{
    for (auto const& [folder, expected] : cases) {
        auto rejection = folder_grant_rejection(folder, home, own);
        // EXPECT lets the remaining cases run after a mismatch. The home is printed because it
        // changes the verdict: /root/notes is refused when home is /home/ann, while
        // /root/Downloads is granted when home is /root.
        EXPECT_EQ(rejection.value_or(""), expected) << folder << " with home " << home;
    }
}

TEST(FolderGrantRejection, RefusesFoldersThatHoldSecrets)
{
    // A folder around a protected one is refused like the protected one itself, since granting it
    // would hand over what is inside: /home gets the home message and /data the message for
    // /data/zolta. /data2 merely starts with the same letters and passes.
    expect_rejections("/home/ann", { "/data/zolta" },
        {
            { "/", ROOT },
            { "/home/ann", HOME },
            { "/home", HOME },
            { "/HOME/Ann", HOME },
            // Credential folders are refused anywhere and in any letter case, before the hidden-folder rule.
            { "/home/ann/.ssh", CREDENTIALS },
            { "/mnt/backup/.SSH/keys", CREDENTIALS },
            { "/srv/.gnupg", CREDENTIALS },
            { "/media/usb/.Aws", CREDENTIALS },
            { "/opt/.kube/config.d", CREDENTIALS },
            // Hidden pieces count anywhere under the home folder, but not outside it.
            { "/home/ann/.config", HIDDEN },
            { "/home/ann/Projects/app/.git/hooks", HIDDEN },
            { "/mnt/data/.cache", GRANTED },
            // Application-data folders count only directly under the home folder.
            { "/home/ann/Library", APP_DATA },
            { "/home/ann/APPDATA/Roaming", APP_DATA },
            { "/home/ann/Documents/Library", GRANTED },
            // System folders and everything in them; a neighbour whose name merely starts the same passes.
            { "/etc", SYSTEM },
            { "/etc/ssl/private", SYSTEM },
            { "/usr/local/x", SYSTEM },
            { "/proc/1", SYSTEM },
            { "/sys/kernel", SYSTEM },
            { "/dev/shm", SYSTEM },
            { "/var/tmp", SYSTEM },
            { "/run/user/1000", SYSTEM },
            { "/root/notes", SYSTEM },
            { "/boot", SYSTEM },
            { "/lib64", SYSTEM },
            { "/Library/Preferences", SYSTEM },
            { "/private/tmp/x", SYSTEM },
            { "/usr2", GRANTED },
            { "/etcetera", GRANTED },
            { "/usrdata", GRANTED },
            { "/variable", GRANTED },
            // The application's own data folder, inside or around it.
            { "/data/zolta", OWN_DATA },
            { "/data/zolta/flows", OWN_DATA },
            { "/data", OWN_DATA },
            { "/data2", GRANTED },
            { "/home/ann/Pictures", GRANTED },
            { "/media/usb/photos", GRANTED },
            { "/tmp/x", GRANTED },
        });
}

// The user's own home is an exception to the system rule: /var/home/ann/Pictures passes although
// /var is a system folder, while /var/home/bob stays refused. The hidden and credential rules
// still apply inside the home.
TEST(FolderGrantRejection, HomeUnderASystemFolderStillGrantsItsOrdinaryFolders)
{
    // Image-based systems keep home folders under /var/home; the administrator's home is /root.
    expect_rejections("/var/home/ann", {},
        {
            { "/var/home/ann/Pictures", GRANTED },
            { "/var/home/ann/.cache", HIDDEN },
            { "/var/home/ann/.ssh", CREDENTIALS },
            { "/var/home", HOME },
            { "/var/home/bob", SYSTEM },
            { "/var/lib", SYSTEM },
        });
    expect_rejections("/root", {}, { { "/root/Downloads", GRANTED }, { "/root/.local", HIDDEN } });
    // A home folder at the root would put every folder "inside" it; the system list must still apply.
    expect_rejections("/", {}, { { "/etc", SYSTEM }, { "/mnt/x", GRANTED }, { "/mnt/.x", HIDDEN } });
}

TEST(FolderCompareKey, IgnoresCaseSeparatorsAndTrailingSlashes)
{
    // Dropping trailing slashes leaves nothing of the root, so its key is empty; code that
    // compares keys has to expect that.
    EXPECT_EQ(folder_compare_key("/"), "");
    EXPECT_EQ(folder_compare_key("/Users/Ann//"), "/users/ann");
    EXPECT_EQ(folder_compare_key("C:\\Users\\ANN"), "c:/users/ann");
    EXPECT_EQ(folder_compare_key("/Ảnh/ÉTÉ"), "/ảnh/été");
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, whose UTF-8 form is
    // EF BF BD.
    EXPECT_EQ(folder_compare_key(std::string("/a\xFF")), "/a\xEF\xBF\xBD");
    EXPECT_TRUE(is_same_or_inside("/home/ann/x", "/HOME/ANN/"));
    // A shared beginning is not enough: after /home/ann the next character is a letter and not a
    // slash, so /home/anna is a neighbour.
    EXPECT_FALSE(is_same_or_inside("/home/anna", "/home/ann"));
    EXPECT_TRUE(is_same_or_inside("/anything", "/"));
}

// The error text may be JSON, plain words or empty; whatever lacks the expected shape gives an
// empty list instead of an exception.
TEST(BlockedFoldersOf, ReadsOnlyPathNotAllowedErrors)
{
    struct Case {
        char const* text;
        std::vector<std::string> expected;
    };
    // In the first case the number and the null are skipped and the two strings kept in order.
    // Others break one condition: a different code, folders that are not an array, or a detail
    // that is not an object.
    std::vector<Case> const cases = {
        { R"({"detail":{"code":"path_not_allowed","folders":["/a",3,"/b",null]}})", { "/a", "/b" } },
        { R"({"detail":{"code":"path_not_allowed","folders":[]}})", {} },
        { R"({"detail":{"code":"flow_review_required","folders":["/a"]}})", {} },
        { R"({"detail":{"code":"path_not_allowed","folders":"/a"}})", {} },
        { R"({"detail":{"code":"path_not_allowed"}})", {} },
        { R"({"detail":"path_not_allowed"})", {} },
        { R"({"code":"path_not_allowed","folders":["/a"]})", {} },
        { R"(["path_not_allowed"])", {} },
        { "Worker said no", {} },
        { "", {} },
    };
    for (auto const& [text, expected] : cases)
        EXPECT_EQ(blocked_folders_of(text), expected) << text;
}

class AllowedFoldersTest : public StateFixture {
protected:
    // The home folder has to exist before a grant is tried, because a grant is refused when it
    // cannot be found; AnUnknownHomeFolderRefusesEveryGrant shows that.
    AllowedFoldersTest() { fs::create_directories(home()); }

    fs::path home() const { return temp / "home"; }

    std::vector<std::string> granted(WorkerState& state) { return state.allowed_folders().snapshot().value(); }

    nlohmann::json saved_folders() { return nlohmann::json::parse(read_text(settings_path())).at("allowed_folders"); }
};

TEST_F(AllowedFoldersTest, GrantsTheCanonicalFolderAndSaves)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    fs::create_directories(home() / "Pictures" / "Out");
    fs::create_directories(home() / "Work");
    fs::create_directory_symlink(home() / "Pictures" / "Out", home() / "shortcut");
    // The temporary directory may itself be reached through a link, so the expected paths are
    // resolved just like the stored ones.
    auto const pictures = fs::canonical(home() / "Pictures" / "Out").string();
    auto const work = fs::canonical(home() / "Work").string();

    // Surrounding white space is trimmed; a link is stored as its target.
    auto first = add_allowed_folder(*state, "  " + (home() / "shortcut").string() + "\t");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, std::vector<std::string> { pictures });

    auto second = add_allowed_folder(*state, (home() / "Work" / "").string());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (std::vector<std::string> { pictures, work }));
    // Two strings in braces become a JSON array; nlohmann builds an object only when every element
    // is itself a pair that starts with a string.
    EXPECT_EQ(saved_folders(), nlohmann::json({ pictures, work }));

    // Granting again changes nothing in the list but still rewrites the settings file.
    fs::remove(settings_path());
    auto again = add_allowed_folder(*state, pictures);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *second);
    EXPECT_EQ(saved_folders(), nlohmann::json({ pictures, work }));

    auto restarted = create_state();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(granted(*restarted), *second);
}

TEST_F(AllowedFoldersTest, RefusalsLeaveTheListAlone)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    fs::create_directories(home() / ".config" / "app");
    fs::create_directories(home() / "Library");
    fs::create_directories(temp / "outside" / ".ssh");
    write_text(home() / "notes.txt", "x");
    // Set directly, past the checks and the save, so the entry needs no real folder and the
    // settings file is still absent when the refusals start.
    ASSERT_TRUE(state->allowed_folders().set({ "/kept" }));

    struct Case {
        std::string argument;
        std::string expected;
    };
    // Blank input is caught after trimming, and the not-found message quotes the trimmed path.
    // temp.path() gets the home message because home() lies inside it, as /home does in the table
    // test.
    std::vector<Case> const cases = {
        { "", "Chưa chọn thư mục." },
        { " \t\n", "Chưa chọn thư mục." },
        { " " + (temp / "missing").string(), "Không tìm thấy thư mục: " + (temp / "missing").string() },
        { (home() / "notes.txt").string(), "Không phải thư mục: " + (home() / "notes.txt").string() },
        { "/", ROOT },
        { home().string(), HOME },
        { temp.path().string(), HOME },
        { (home() / ".config" / "app").string(), HIDDEN },
        { (home() / "Library").string(), APP_DATA },
        { (temp / "outside" / ".ssh").string(), CREDENTIALS },
        { "/etc", SYSTEM },
        { app_data_dir().string(), OWN_DATA },
        { (app_data_dir() / "flows").string(), OWN_DATA },
        { data_root().string(), OWN_DATA },
    };
    for (auto const& [argument, expected] : cases) {
        auto refused = add_allowed_folder(*state, argument);
        ASSERT_FALSE(refused) << argument;
        EXPECT_EQ(refused.error(), expected) << argument;
    }
    EXPECT_EQ(granted(*state), std::vector<std::string> { "/kept" });
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(AllowedFoldersTest, FoldersOfTheKernelsFileSystemsAreNeitherGrantedNorKeptOutputs)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    // The link's own path looks like an ordinary folder in home; the refusal has to come from
    // where it leads.
    fs::create_directory_symlink("/proc/self", home() / "link-to-self");
    auto const output_before = state->output_dir().snapshot().value();
    std::vector<fs::path> scope;
    // Records what set_output_dir would expose; scope staying empty proves that the grant was
    // never called.
    auto const grant = [&scope](fs::path const& folder) -> Result<void> {
        scope.push_back(folder);
        return {};
    };

    struct Case {
        fs::path folder;
        char const* file_system;
        // Says whether add_allowed_folder is tried: it answers a missing folder with a not-found
        // message. set_output_dir creates missing folders, so it has to refuse this place by the
        // file system around it.
        bool exists;
    };
    Case const cases[] = {
        { "/proc/self", "proc", true },
        { "/sys/kernel", "sysfs", true },
        { home() / "link-to-self", "proc", true },
        { "/proc/self/outputs", "proc", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.folder);
        // The message must name the file system, so the general system-folder text would not be
        // enough here.
        auto const reason = fmt::format("the kernel's {} file system", test.file_system);
        if (test.exists) {
            // This local hides the fixture's granted() inside the block; after the loop the name
            // means the method again.
            auto granted = add_allowed_folder(*state, test.folder.string());
            ASSERT_FALSE(granted);
            EXPECT_NE(granted.error().find(reason), std::string::npos) << granted.error();
        }
        auto output = set_output_dir(*state, grant, test.folder.string());
        ASSERT_FALSE(output);
        EXPECT_NE(output.error().find(reason), std::string::npos) << output.error();
    }
    EXPECT_TRUE(granted(*state).empty());
    EXPECT_EQ(state->output_dir().snapshot().value(), output_before);
    EXPECT_TRUE(scope.empty());
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(AllowedFoldersTest, AnUnknownHomeFolderRefusesEveryGrant)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    fs::create_directories(temp / "photos");
    // HOME changes after the state was built, so the refusal also shows that the home folder is
    // looked up at the time of the grant. The photos folder exists, which rules out a not-found
    // answer.
    environment.set("HOME", (temp / "no-such-home").string());
    auto refused = add_allowed_folder(*state, (temp / "photos").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Không xác định được thư mục người dùng.");
}

TEST_F(AllowedFoldersTest, RemovalMatchesTheStoredTextExactly)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->allowed_folders().set({ "/srv/Photos", "/srv/docs", "/srv/Photos" }));

    // Trimming, case folding and slash removal serve adding and judging a folder, not removal: the
    // caller has to pass an entry exactly as the list holds it.
    for (char const* near_miss : { "/srv/Photos/", "/srv/photos", " /srv/Photos" }) {
        // Deleted in each round, so that the file seen below was written by this call.
        fs::remove(settings_path());
        auto unchanged = remove_allowed_folder(*state, near_miss);
        ASSERT_TRUE(unchanged) << unchanged.error();
        EXPECT_EQ(unchanged->size(), 3u) << near_miss;
        EXPECT_TRUE(fs::exists(settings_path())) << "the settings are saved even when nothing was removed";
    }

    auto removed = remove_allowed_folder(*state, "/srv/Photos");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, std::vector<std::string> { "/srv/docs" });
    EXPECT_EQ(saved_folders(), nlohmann::json({ "/srv/docs" }));
}

TEST_F(AllowedFoldersTest, BrokenLockChangesNothing)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    fs::create_directories(home() / "Pictures");
    state->allowed_folders().break_for_testing();

    auto added = add_allowed_folder(*state, (home() / "Pictures").string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Failed to lock allowed folders");
    auto removed = remove_allowed_folder(*state, "/x");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Failed to lock allowed folders");
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(AllowedFoldersTest, FailedSaveKeepsTheNewGrantInMemory)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    fs::create_directories(home() / "Pictures");
    // Saving also needs the profiles, so breaking their lock makes the save fail after the list
    // has been changed.
    state->profiles().break_for_testing();

    auto added = add_allowed_folder(*state, (home() / "Pictures").string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Failed to lock profiles");
    // There is no rollback: the caller gets an error although the folder is now granted in memory,
    // so an error from add_allowed_folder does not mean that nothing changed.
    EXPECT_EQ(granted(*state), std::vector<std::string> { fs::canonical(home() / "Pictures").string() });
}

}
