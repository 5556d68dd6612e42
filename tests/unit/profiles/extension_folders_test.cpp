/*
 * Checks where extension folders live under the application data folder, and which ids may name
 * one. Profile folders and the .staging folder share one root, so the tests confirm that clearing
 * staging spares the profiles and that removing one profile spares its neighbours. The id check
 * stands in front of both resolving and deleting, since an id becomes a path component.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "profiles/extension_folders.h"
#include "support/state_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

TEST(ExtensionFolderNames, OnlyShortAsciiWordsAreSafe)
{
    struct Case {
        std::string text;
        bool safe;
    };
    // Eighty characters is the longest accepted length and 81 the first refused. "é" fails because
    // it is outside ASCII. The last case gives its length, 3, so that the embedded NUL and the "b"
    // after it are part of the text under test.
    Case const cases[] = {
        { "p1712345678901", true },
        { "file-0a1b2c3d4e5f", true },
        { "abcdefghijklmnopabcdefghijklmnop", true },
        { "A_b-9", true },
        { std::string(80, 'x'), true },
        { std::string(81, 'x'), false },
        { "", false },
        { ".", false },
        { "..", false },
        { "a.b", false },
        { "a/b", false },
        { "a\\b", false },
        { "a b", false },
        { "é", false },
        { std::string("a\0b", 3), false },
    };
    for (auto const& [text, safe] : cases)
        EXPECT_EQ(profile_extensions::is_safe_segment(text), safe) << text;
}

class ExtensionFoldersTest : public StateFixture {
protected:
    // Built along with the fixture, before the test body runs, so each test asserts it before
    // dereferencing.
    std::shared_ptr<WorkerState> state = create_state();
    fs::path root() const { return app_data_dir() / "profile-extensions"; }
};

TEST_F(ExtensionFoldersTest, LaysOutProfileAndStagingFoldersInsideTheDataFolder)
{
    ASSERT_TRUE(state);
    EXPECT_EQ(profile_extensions::extensions_root(*state), root());
    EXPECT_EQ(profile_extensions::staging_root(*state), root() / ".staging");
    EXPECT_EQ(profile_extensions::staging_dir(*state, "0123456789abcdef"), root() / ".staging" / "0123456789abcdef");

    auto folder = profile_extensions::profile_dir(*state, "p42");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, root() / "p42");
    // Resolving creates nothing.
    EXPECT_FALSE(fs::exists(root()));

    // An unsafe id yields an error instead of a path, so a caller cannot go on with a folder
    // outside the root.
    for (char const* unsafe : { "", ".", "..", "a.b", "a/b", "a b", "../p42" })
        EXPECT_EQ(profile_extensions::profile_dir(*state, unsafe).error(), "Mã hồ sơ không hợp lệ.") << unsafe;
}

TEST_F(ExtensionFoldersTest, RemovesOneProfilesFolderWholeAndNothingForAnUnsafeId)
{
    ASSERT_TRUE(state);
    write_text(root() / "p1" / "ext-a" / "manifest.json", "{}");
    write_text(root() / "p2" / "ext-b" / "manifest.json", "{}");
    // "p1x" begins with the id being removed, so a deletion that matched by prefix would take this
    // folder as well.
    write_text(root() / "p1x" / "keep.txt", "x");

    profile_extensions::remove_all_for_profile(*state, "p1");
    EXPECT_FALSE(fs::exists(root() / "p1"));
    EXPECT_TRUE(fs::exists(root() / "p2" / "ext-b" / "manifest.json"));
    EXPECT_TRUE(fs::exists(root() / "p1x" / "keep.txt"));

    // An id with a separator or a parent step names no profile folder, so nothing is deleted.
    profile_extensions::remove_all_for_profile(*state, "p2/ext-b");
    profile_extensions::remove_all_for_profile(*state, "..");
    EXPECT_TRUE(fs::exists(root() / "p2" / "ext-b" / "manifest.json"));
    // Joined to the root, ".." would mean the application data folder itself, so this is what
    // would vanish if the id were not refused.
    EXPECT_TRUE(fs::exists(app_data_dir()));

    // A profile without an extension folder is no error.
    profile_extensions::remove_all_for_profile(*state, "p3");
}

TEST_F(ExtensionFoldersTest, ClearingTheStagingAreaLeavesProfileFolders)
{
    ASSERT_TRUE(state);
    profile_extensions::clear_old_staging(*state); // absent: no error
    // The staging folder lies beside the profile folders under the same root; both are filled so
    // that clearing too much would show.
    write_text(root() / ".staging" / "t1" / "manifest.json", "{}");
    write_text(root() / "p1" / "ext-a" / "manifest.json", "{}");
    profile_extensions::clear_old_staging(*state);
    EXPECT_FALSE(fs::exists(root() / ".staging"));
    EXPECT_TRUE(fs::exists(root() / "p1" / "ext-a" / "manifest.json"));
}
