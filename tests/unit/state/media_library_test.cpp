/*
 * Tests the media library: which files it lists and under what URL, which files may be opened, and
 * which folder it lives in. Pure helpers are checked with tables, the rest on a real temporary
 * tree through a WorkerState whose output folder is also the library root. Opening a file and
 * granting a folder are passed in as functions; the fixture's versions record their arguments, so
 * a test can also show that a refused path never reached them.
 */
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/folder_grants.h"
#include "state/library_media_types.h"
#include "state/media_library.h"
#include "support/state_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

// The last extension decides, so a.b.webp is an image. A leading dot starts a name rather than an
// extension, which leaves .png unclassified, just like a name whose type is on no list.
TEST(LibraryMediaTypes, ClassifiesByLowerCasedExtension)
{
    struct Case {
        char const* name;
        std::optional<std::string_view> expected;
    };
    std::vector<Case> const cases = {
        { "PHOTO.JPG", "image" },
        { "a.b.webp", "image" },
        { "logo.svg", "image" },
        { "clip.MkV", "video" },
        { "notes.html", "file" },
        { "report.pdf", "file" },
        { "song.mp3", std::nullopt },
        { "Makefile", std::nullopt },
        { ".png", std::nullopt },
        { "trailing.", std::nullopt },
        { "photo.tiff", std::nullopt },
    };
    for (auto const& [name, expected] : cases)
        EXPECT_EQ(helpers::classify_media(fs::path("/out") / name), expected) << name;

    EXPECT_EQ(lowered_extension("a/Report.PDF"), "pdf");
    // An empty extension and no extension are different answers: a trailing dot gives an empty
    // string, a dot file gives nothing. The separate messages for odd. and Makefile in
    // OpensOnlyPlainDocuments show the same difference.
    EXPECT_EQ(lowered_extension("a/trailing."), "");
    EXPECT_EQ(lowered_extension("a/.bashrc"), std::nullopt);
    EXPECT_EQ(lowered_extension(std::string("a/x.p\xFFg")), std::nullopt);
}

TEST(LibraryUrl, PercentEncodesEachNameBelowTheRoot)
{
    struct Case {
        char const* root;
        std::string file;
        std::optional<std::string> expected;
    };
    // Slashes between names stay, as do letters, digits and -._~, and other bytes are encoded one
    // by one, so the three UTF-8 bytes of ả become %E1%BA%A3 and a percent sign %25. Single dots
    // are dropped, but .. is refused rather than resolved, because it could lead out of the root.
    // The root itself, a folder that merely starts with the same letters and a name that is not
    // UTF-8 have no URL.
    std::vector<Case> const cases = {
        { "/out", "/out/2024-05-01/My Photo #1.png", "/library/2024-05-01/My%20Photo%20%231.png" },
        { "/out/", "/out/a.png", "/library/a.png" },
        { "/out", "/out/./x/a.png", "/library/x/a.png" },
        { "/out", "/out/ảnh 100%.png", "/library/%E1%BA%A3nh%20100%25.png" },
        { "/out", "/out/keep-._~/a+b?c&d=e.png", "/library/keep-._~/a%2Bb%3Fc%26d%3De.png" },
        { "/out", "/out", std::nullopt },
        { "/out", "/outside/a.png", std::nullopt },
        { "/out", "/other/a.png", std::nullopt },
        { "/out", "/out/../etc/passwd", std::nullopt },
        { "/out", std::string("/out/bad\xFFname.png"), std::nullopt },
    };
    for (auto const& [root, file, expected] : cases)
        EXPECT_EQ(helpers::library_url_for(root, file), expected) << file;
}

// Returns void because the ASSERT macros need that; a failure here leaves this helper while the
// calling test goes on.
void set_modified(fs::path const& path, std::time_t seconds)
{
    // The first entry is the access time, the second the modification time that the library sorts
    // by. Zero nanoseconds make equal seconds truly equal.
    timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class MediaLibraryTest : public StateFixture {
protected:
    // An ASSERT cannot stop a test from a constructor, so the tests check state themselves before
    // using it.
    MediaLibraryTest()
    {
        fs::create_directories(home());
        state = create_state();
    }

    fs::path home() const { return temp / "home"; }
    fs::path root() { return state->library_root_dir(); }

    // Records what the shell would have been asked to do.
    AssetScopeGrant recording_grant()
    {
        // The function keeps a pointer to the fixture and must not be called after the test has
        // ended. Calls add up in granted until a test clears it.
        return [this](fs::path const& folder) -> Result<void> {
            granted.push_back(folder);
            return {};
        };
    }
    PathOpener recording_opener()
    {
        return [this](std::string const& path) -> Result<void> {
            opened.push_back(path);
            return {};
        };
    }

    std::shared_ptr<WorkerState> state;
    std::vector<fs::path> granted;
    std::vector<std::string> opened;
};

TEST_F(MediaLibraryTest, ListsNewestFirstWithUrlsAndDateFolders)
{
    ASSERT_TRUE(state);
    // song.mp3 and README have no listed type, which leaves four items; the dot file counts, since
    // its extension is json.
    write_text(root() / "2024-05-01" / "My Photo #1.png", "png");
    write_text(root() / "top.txt", "text");
    write_text(root() / "deep" / "er" / "clip.MP4", "mp4");
    write_text(root() / "2024-05-01" / "song.mp3", "not listed");
    write_text(root() / "2024-05-01" / "README", "not listed");
    write_text(root() / "2024-05-01" / ".hidden.json", "{}");
    // top.txt is 86400 seconds, one day, newer than the photo, and clip.MP4 is the oldest. The
    // photo and .hidden.json share a time, so either may come first at places 1 and 2; that is why
    // places 0 and 3 are checked by index and the photo is found by name.
    set_modified(root() / "2024-05-01" / "My Photo #1.png", 1714550400);
    set_modified(root() / "top.txt", 1714636800);
    set_modified(root() / "deep" / "er" / "clip.MP4", 1600000000);
    set_modified(root() / "2024-05-01" / ".hidden.json", 1714550400);

    auto items = list_library_items(*state);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0].file_name, "top.txt");
    // A file directly in the root has no day folder and gets the name of the root folder instead.
    EXPECT_EQ((*items)[0].date_folder, root().filename().string());
    EXPECT_EQ((*items)[0].url, "/library/top.txt");
    EXPECT_EQ((*items)[3].file_name, "clip.MP4");
    EXPECT_EQ((*items)[3].media_type, "video");
    EXPECT_EQ((*items)[3].url, "/library/deep/er/clip.MP4");

    auto photo = std::ranges::find(*items, std::string("My Photo #1.png"), &LibraryItem::file_name);
    ASSERT_NE(photo, items->end());
    // ordered_json keeps the keys as written, so comparing the texts also fixes the order of the
    // fields.
    auto const expected = nlohmann::ordered_json {
        { "path", (root() / "2024-05-01" / "My Photo #1.png").string() },
        { "fileName", "My Photo #1.png" },
        { "mediaType", "image" },
        { "url", "/library/2024-05-01/My%20Photo%20%231.png" },
        { "modifiedUnix", 1714550400 },
        { "dateFolder", "2024-05-01" },
    };
    EXPECT_EQ(json::to_json_text(*photo), expected.dump());
}

TEST_F(MediaLibraryTest, EqualTimesKeepTheWalkOrder)
{
    ASSERT_TRUE(state);
    for (char const* name : { "a.png", "b.png", "c.png", "d.png", "e.png", "f.png" }) {
        write_text(root() / name, "x");
        set_modified(root() / name, 1700000000);
    }
    // A directory gives its entries in no promised order, so the expected order is read from the
    // same walk instead of taken from the names. A sort that is not stable could fail this test
    // even though the times are right.
    std::vector<fs::path> walked;
    ASSERT_TRUE(helpers::walk_files(root(), walked));

    auto items = list_library_items(*state);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), walked.size());
    for (std::size_t index = 0; index < walked.size(); ++index)
        EXPECT_EQ((*items)[index].path, walked[index].string());
}

TEST_F(MediaLibraryTest, MissingRootListsNothing)
{
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->output_dir().set(temp / "not-yet-made"));
    auto items = list_library_items(*state);
    ASSERT_TRUE(items) << items.error();
    EXPECT_TRUE(items->empty());
    EXPECT_EQ(json::to_json_text(*items), "[]");
}

TEST_F(MediaLibraryTest, LinkCyclesEndAndListEachFileOnce)
{
    ASSERT_TRUE(state);
    write_text(root() / "day" / "shot.png", "x");
    write_text(root() / "day" / "inner" / "deep.png", "x");
    // A link back up to the root, one to the root's parent and a second way into the same folder.
    fs::create_directory_symlink(root(), root() / "day" / "inner" / "up");
    fs::create_directory_symlink(root().parent_path(), root() / "day" / "parent");
    fs::create_directory_symlink(root() / "day", root() / "alias");
    // A dangling link and a link to a file outside are neither looped on nor refused.
    fs::create_symlink(root() / "gone.png", root() / "dangling.png");

    auto items = list_library_items(*state);
    ASSERT_TRUE(items) << items.error();
    // Counted by name, not path: the walk may enter the folder as day or as alias first, so either
    // path may be listed, but not both. The link to the parent may bring in other files, which is
    // why the total is not checked.
    for (char const* name : { "shot.png", "deep.png" }) {
        auto count = std::ranges::count(*items, std::string(name), &LibraryItem::file_name);
        EXPECT_EQ(count, 1) << name;
    }
    // Its extension is on the list, so it is left out because its target is missing.
    EXPECT_EQ(std::ranges::count(*items, std::string("dangling.png"), &LibraryItem::file_name), 0);
}

TEST_F(MediaLibraryTest, OpensOnlyPlainDocuments)
{
    ASSERT_TRUE(state);
    write_text(temp / "docs" / "PHOTO.JPG", "x");
    write_text(temp / "docs" / "song.mp3", "x");
    write_text(temp / "docs" / "notes.html", "x");
    write_text(temp / "docs" / "Makefile", "x");
    write_text(temp / "docs" / "run.txt", "x");
    write_text(temp / "docs" / "odd.", "x");
    // A document extension does not outweigh the execute bit; the expected message names the
    // permission, not the type.
    fs::permissions(temp / "docs" / "run.txt", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(temp / "docs" / "Viewer.app");
    // The link has no extension; it opens because the type is read from the file it leads to.
    fs::create_symlink(temp / "docs" / "song.mp3", temp / "docs" / "link-to-song");

    std::string const keep_folder = "Dùng \"Mở thư mục chứa\".";
    struct Case {
        std::string argument;
        std::string expected_error; // empty: opened
    };
    // What the library lists and what may be opened are separate sets: notes.html is classified as
    // a file but not opened, while song.mp3 is opened but not listed. /dev/null shows that the
    // path must lead to a regular file, since a device is refused like a folder.
    std::vector<Case> const cases = {
        { "", "Đường dẫn rỗng" },
        { "  \t", "Đường dẫn rỗng" },
        { (temp / "docs" / "missing.pdf").string(), "Không đọc được file: No such file or directory (os error 2)" },
        { (temp / "docs").string(), "Không phải file (thư mục hoặc bundle) — dùng \"Mở thư mục chứa\"." },
        { (temp / "docs" / "Viewer.app").string(), "Không phải file (thư mục hoặc bundle) — dùng \"Mở thư mục chứa\"." },
        { "/dev/null", "Không phải file (thư mục hoặc bundle) — dùng \"Mở thư mục chứa\"." },
        { (temp / "docs" / "Makefile").string(), "File không có phần mở rộng — không mở. " + keep_folder },
        { (temp / "docs" / "notes.html").string(), "Không mở file .html — chỉ mở được tài liệu để xem. " + keep_folder },
        { (temp / "docs" / "odd.").string(), "Không mở file . — chỉ mở được tài liệu để xem. " + keep_folder },
        { (temp / "docs" / "run.txt").string(), "File này có quyền thực thi — không mở. " + keep_folder },
        { " " + (temp / "docs" / "PHOTO.JPG").string() + " ", "" },
        { (temp / "docs" / "link-to-song").string(), "" },
    };
    for (auto const& [argument, expected_error] : cases) {
        auto result = open_output_file(argument, recording_opener());
        if (expected_error.empty()) {
            ASSERT_TRUE(result) << argument << ": " << result.error();
            EXPECT_TRUE(*result);
        } else {
            ASSERT_FALSE(result) << argument;
            EXPECT_EQ(result.error(), expected_error) << argument;
        }
    }
    // Only the two documents reached the opener, each by its canonical path.
    auto const docs = fs::canonical(temp / "docs");
    EXPECT_EQ(opened, (std::vector<std::string> { (docs / "PHOTO.JPG").string(), (docs / "song.mp3").string() }));
}

TEST_F(MediaLibraryTest, OpenerFailureIsReported)
{
    ASSERT_TRUE(state);
    write_text(temp / "a.pdf", "x");
    auto result = open_output_file((temp / "a.pdf").string(),
        [](std::string const&) -> Result<void> { return fail("xdg-open exited with status 4"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Không mở được file: xdg-open exited with status 4");
}

TEST_F(MediaLibraryTest, SetOutputDirMovesTheLibraryAndGrantsIt)
{
    ASSERT_TRUE(state);
    auto const chosen = home() / "Pictures" / "Zolta";

    auto settings = set_output_dir(*state, recording_grant(), "  " + chosen.string() + "  ");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->selected_output_dir, chosen.string());
    EXPECT_EQ(settings->effective_output_dir, chosen.string());
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_EQ(granted, std::vector<fs::path> { chosen });
    EXPECT_EQ(nlohmann::json::parse(read_text(settings_path())).at("output_dir"), chosen.string());

    // Blank and absent both restore the default folder.
    for (auto const& request : { std::optional<std::string>(" \t "), std::optional<std::string>() }) {
        granted.clear();
        settings = set_output_dir(*state, recording_grant(), request);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->selected_output_dir, std::nullopt);
        EXPECT_EQ(settings->effective_output_dir, state->default_output_dir().string());
        EXPECT_EQ(granted, std::vector<fs::path> { state->default_output_dir() });
    }
    EXPECT_EQ(json::to_json_text(*settings),
        nlohmann::ordered_json({ { "selectedProfileDir", nullptr },
                                   { "effectiveProfileDir", state->default_profile_dir() },
                                   { "selectedOutputDir", nullptr },
                                   { "effectiveOutputDir", state->default_output_dir().string() },
                                   { "defaultOutputDir", state->default_output_dir().string() },
                                   { "configPath", settings_path().string() } })
            .dump());
}

TEST_F(MediaLibraryTest, SetOutputDirRefusesFoldersThatExposeSecrets)
{
    ASSERT_TRUE(state);
    fs::create_directories(home() / "Pictures");
    // Home reached through a link must be refused like home itself, so the path has to be judged
    // after links are resolved.
    fs::create_directory_symlink(home(), temp / "link-to-home");
    auto const before = state->output_dir().snapshot().value();

    struct Case {
        std::string request;
        std::string expected;
    };
    // A path with .. is refused outright, wherever it would end. The NUL case passes its length of
    // 6 because a plain literal would end at the NUL, and the test would then ask for an ordinary
    // folder. Error numbers 2 and 40 are ENOENT and ELOOP on Linux.
    std::vector<Case> const cases = {
        { (temp / "a" / ".." / "b").string(), "Path must not contain '..' (directory traversal not allowed)" },
        { "relative/out", "Output dir must be an absolute path: \"relative/out\"" },
        { "/", "Không cấp được cả ổ đĩa — chọn một thư mục cụ thể." },
        { home().string(),
            "Không cấp được cả thư mục người dùng — nó chứa khoá SSH, mật khẩu trình duyệt và dữ liệu của mọi app." },
        { (temp / "link-to-home").string(),
            "Không cấp được cả thư mục người dùng — nó chứa khoá SSH, mật khẩu trình duyệt và dữ liệu của mọi app." },
        { (home() / ".config" / "out").string(), "Thư mục ẩn (chứa cấu hình, token của các app khác) — không cấp được." },
        { (home() / ".ssh").string(), "Thư mục chứa thông tin đăng nhập — không cấp được." },
        { "/etc/zolta-out", "Thư mục hệ thống — không cấp được." },
        { (app_data_dir() / "flows").string(),
            "Thư mục dữ liệu của Zolta (chứa khoá API và thư viện flow) — không cấp được." },
        // The setting is kept whole or not at all: the system would take the folder before the NUL byte.
        { (temp / "out").string() + std::string("\0.evil", 6), std::string(PATH_HOLDS_NUL) },
        // Only a folder that exists or was made answers ok.
        { (temp / "dangling").string(),
            fmt::format("Cannot create output dir \"{}\": No such file or directory (os error 2)", (temp / "dangling").string()) },
        { (temp / "loop").string(),
            fmt::format("Cannot create output dir \"{}\": Too many levels of symbolic links (os error 40)", (temp / "loop").string()) },
    };
    // The table holds only texts, so the two broken links can be made after it, but they must
    // exist before the loop. The second one points to itself.
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    fs::create_symlink(temp / "loop", temp / "loop");
    for (auto const& [request, expected] : cases) {
        auto refused = set_output_dir(*state, recording_grant(), request);
        ASSERT_FALSE(refused) << request;
        EXPECT_EQ(refused.error(), expected) << request;
    }
    EXPECT_TRUE(granted.empty());
    EXPECT_EQ(state->output_dir().snapshot().value(), before);
    // The check has to run before the folder is created: a refused request for .config/out must
    // not leave .config behind.
    EXPECT_FALSE(fs::exists(home() / ".config"));
    EXPECT_FALSE(fs::exists(settings_path()));

    // The default folder lives in the data folder, yet it and the folders inside it stay allowed.
    auto inside_default = state->default_output_dir() / "2024";
    auto accepted = set_output_dir(*state, recording_grant(), inside_default.string());
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(granted, std::vector<fs::path> { inside_default });
}

TEST_F(MediaLibraryTest, AssetScopeGrantFailuresAreOnlyLogged)
{
    ASSERT_TRUE(state);
    auto const chosen = home() / "Out";
    ::testing::internal::CaptureStderr();
    // A failed grant neither undoes nor fails the change of folder; it just leaves a line on
    // stderr.
    auto settings = set_output_dir(*state, [](fs::path const&) -> Result<void> { return fail("scope is closed"); },
        chosen.string());
    // Taken before the first ASSERT, so an early return cannot leave stderr captured for the tests
    // that follow.
    std::string const logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->effective_output_dir, chosen.string());
    EXPECT_EQ(logged, "[library] cannot allow \"" + chosen.string() + "\" in asset scope: scope is closed\n");
}

TEST_F(MediaLibraryTest, AStoredOutputFolderThatExposesSecretsIsNotGranted)
{
    ASSERT_TRUE(state);
    // An output folder written into the settings file by hand never went through set_output_dir.
    ASSERT_TRUE(state->output_dir().set(home()));
    ::testing::internal::CaptureStderr();
    allow_library_in_asset_scope(*state, recording_grant(), state->library_root_dir());
    std::string const logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(granted.empty());
    EXPECT_NE(logged.find("[library] cannot allow \"" + home().string() + "\" in asset scope: "), std::string::npos)
        << logged;

    // The default folder lies inside the data folder, which is refused otherwise; it is exempt
    // here as it is in set_output_dir.
    allow_library_in_asset_scope(*state, recording_grant(), state->default_output_dir());
    EXPECT_EQ(granted, std::vector<fs::path> { state->default_output_dir() });
}

TEST_F(MediaLibraryTest, SaveDirIsTheRequestOrTheOutputFolder)
{
    ASSERT_TRUE(state);
    auto folder = resolve_requested_save_dir(*state, std::nullopt);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, state->default_output_dir());
    folder = resolve_requested_save_dir(*state, std::string("  "));
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, state->default_output_dir());

    auto const requested = (temp / "runs" / "batch 1").string();
    folder = resolve_requested_save_dir(*state, requested);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, requested);
    EXPECT_TRUE(fs::is_directory(requested));

    // A regular file in the middle of the path makes creating the folder fail, whatever the
    // permissions of the user who runs the test.
    write_text(temp / "plain-file", "x");
    auto const blocked = (temp / "plain-file" / "sub").string();
    auto refused = resolve_requested_save_dir(*state, blocked);
    ASSERT_FALSE(refused);
    // rfind with position 0 tests for a prefix, so the system's own wording after the colon is not
    // fixed.
    EXPECT_EQ(refused.error().rfind("Cannot create save dir " + blocked + ": ", 0), 0u) << refused.error();

    // Without a request the folder comes from the output setting, so its broken lock must surface
    // as an error and not fall back to the default.
    state->output_dir().break_for_testing();
    refused = resolve_requested_save_dir(*state, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to lock output settings");
}

}
