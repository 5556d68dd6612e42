/*
 * Runs the update installer against real files in temporary directories: replace_folder unpacks a
 * zip over an installed folder, and replace_appimage swaps a single image. The folder tests share
 * one fixture that builds an old installation, writes a package beside it and lists what the
 * folder holds afterwards. Successful runs are checked for content, permission bits and leftovers.
 * Refused runs must report the expected error and leave the old program in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/files.h"
#include "platform/update_installer.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace zolta;
using namespace zolta::platform;

namespace {

// Masks off the file type so that results compare directly with values such as 0755. A failed stat
// gives 0, which makes a missing file fail those comparisons instead of needing a check of its
// own.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// An installed self-contained folder of the version before.
struct InstalledFolder {
    // Must stay the first member, because the two paths below are built from it in declaration
    // order. The package lies beside the folder, not in it, so entries() never lists it.
    TempDir temp;
    std::filesystem::path folder = temp / "Zolta";
    std::filesystem::path package = temp / "package.zip";

    // Uses EXPECT because the ASSERT macros return from the function and cannot be used in a
    // constructor. Only the old program gets an explicit mode here; the worker's mode is left
    // alone, so the 0755 expected of it after an install does not come from this fixture.
    InstalledFolder()
    {
        std::filesystem::create_directories(folder / "worker-bin");
        EXPECT_TRUE(write_file_atomic(folder / "quorvex-app", "old app"));
        EXPECT_TRUE(write_file_atomic(folder / "worker-bin" / "quorvex-worker", "old worker"));
        EXPECT_TRUE(write_file_atomic(folder / "notes.txt", "the user's own file"));
        std::filesystem::permissions(folder / "quorvex-app", std::filesystem::perms(0755));
    }

    void write_package(ZipBuilder const& builder) const { EXPECT_TRUE(write_file_atomic(package, builder.build())); }

    // Every entry of the folder, the staging folder of a failed install included.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
            names.push_back(entry.path().lexically_relative(folder).string());
        // Directory iteration has no defined order, so the names are sorted to make whole lists
        // comparable.
        std::ranges::sort(names);
        return names;
    }
};

}

TEST(UpdateInstaller, AFolderPackageReplacesItsFilesAndKeepsTheRest)
{
    InstalledFolder installed;
    // worker-bin has a folder entry of its own while share/zolta has none, so the installer must
    // also create parents that are only implied by a file's path.
    installed.write_package(ZipBuilder()
                                .executable("quorvex-app", "new app")
                                .folder("worker-bin")
                                .executable("worker-bin/quorvex-worker", "new worker")
                                .file("share/zolta/README", "read me"));
    auto replaced = replace_folder(installed.folder, installed.package);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(installed.folder / "quorvex-app"), "new app");
    EXPECT_EQ(read_file(installed.folder / "worker-bin" / "quorvex-worker"), "new worker");
    EXPECT_EQ(read_file(installed.folder / "share" / "zolta" / "README"), "read me");
    EXPECT_EQ(read_file(installed.folder / "notes.txt"), "the user's own file");
    EXPECT_EQ(mode_of(installed.folder / "quorvex-app"), 0755u);
    EXPECT_EQ(mode_of(installed.folder / "worker-bin" / "quorvex-worker"), 0755u);
    EXPECT_EQ(mode_of(installed.folder / "share" / "zolta" / "README"), 0644u);
    // Comparing the full list catches extra entries as well as lost ones. Folders count as entries
    // too, which is why share and share/zolta appear before the README.
    EXPECT_EQ(installed.entries(),
        (std::vector<std::string> { "notes.txt", "quorvex-app", "share", "share/zolta", "share/zolta/README", "worker-bin",
            "worker-bin/quorvex-worker" }))
        << "no staging folder is left behind";
}

TEST(UpdateInstaller, AFolderPackageThatMayNotBeInstalledChangesNothing)
{
    // Only the start of the error is kept, since some messages go on with details that the table
    // does not spell out.
    struct Case {
        char const* name;
        ZipBuilder package;
        char const* error_start;
    };
    // Every case but "no program" carries a quorvex-app, so the refusal has to come from the other
    // entry. In worker-bin/../../escaped the first .. returns to the installed folder and the
    // second leaves it.
    Case const cases[] = {
        { "climbs out", ZipBuilder().executable("quorvex-app", "x").file("../escaped", "x"),
            "The update package holds an entry that may not be installed: ../escaped" },
        { "climbs out further in", ZipBuilder().executable("quorvex-app", "x").file("worker-bin/../../escaped", "x"),
            "The update package holds an entry that may not be installed" },
        { "absolute", ZipBuilder().executable("quorvex-app", "x").file("/etc/escaped", "x"),
            "The update package holds an entry that may not be installed: /etc/escaped" },
        { "a link", ZipBuilder().executable("quorvex-app", "x").link("worker-bin/quorvex-worker", "/bin/sh"),
            "The update package holds an entry that may not be installed: worker-bin/quorvex-worker" },
        { "no program", ZipBuilder().file("worker-bin/quorvex-worker", "x"), "The update package holds no quorvex-app" },
        { "the program twice", ZipBuilder().executable("quorvex-app", "x").executable("./quorvex-app", "y"),
            "The update package holds an entry that may not be installed: ./quorvex-app" },
        { "a file over a folder", ZipBuilder().executable("quorvex-app", "x").file("worker-bin", "x"),
            "Cannot install worker-bin: a folder stands at" },
        { "a folder over a file", ZipBuilder().executable("quorvex-app", "x").file("notes.txt/inside", "x"),
            "Cannot install notes.txt/inside:" },
    };
    for (auto const& entry : cases) {
        // A new installation for each case keeps one case's changes from hiding or causing a
        // failure in the next.
        InstalledFolder installed;
        auto before = installed.entries();
        installed.write_package(entry.package);
        auto replaced = replace_folder(installed.folder, installed.package);
        ASSERT_FALSE(replaced.has_value()) << entry.name;
        EXPECT_TRUE(replaced.error().starts_with(entry.error_start)) << entry.name << ": " << replaced.error();
        // The list of names cannot show an overwritten file, so the old program's content is
        // checked separately.
        EXPECT_EQ(read_file(installed.folder / "quorvex-app"), "old app") << entry.name;
        EXPECT_EQ(installed.entries(), before) << entry.name;
    }

    InstalledFolder installed;
    ASSERT_TRUE(write_file_atomic(installed.package, "not a zip archive"));
    EXPECT_EQ(replace_folder(installed.folder, installed.package).error(), "The update package is not a zip archive");
}

TEST(UpdateInstaller, AFolderPackageIsBounded)
{
    InstalledFolder installed;
    // Two entries with 5001 bytes of content exceed both limits used below. Each call sets just
    // one limit and leaves the other at its default, so the error shows which limit was hit.
    installed.write_package(ZipBuilder().executable("quorvex-app", std::string(5000, 'a')).file("b", "b"));
    EXPECT_EQ(replace_folder(installed.folder, installed.package, { .max_entries = 1 }).error(),
        "The update package holds more than 1 entries");
    EXPECT_EQ(replace_folder(installed.folder, installed.package, { .max_bytes = 4000 }).error(),
        "The update package unpacks to more than 4000 bytes");
    EXPECT_EQ(read_file(installed.folder / "quorvex-app"), "old app");
}

TEST(UpdateInstaller, AnAppImageIsReplacedWhole)
{
    TempDir temp;
    auto appimage = temp / "Zolta.AppImage";
    auto package = temp / "downloaded";
    ASSERT_TRUE(write_file_atomic(appimage, "old image"));
    ASSERT_TRUE(write_file_atomic(package, std::string(300'000, 'n')));
    auto replaced = replace_appimage(appimage, package);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(appimage), std::string(300'000, 'n'));
    EXPECT_EQ(mode_of(appimage), 0755u);
    // The count of 2 fits the image and the downloaded package; a leftover temporary file would
    // make it 3.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), std::filesystem::directory_iterator()), 2)
        << "no temporary file is left beside it";

    // The failed second attempt must leave the image from the first one readable and whole.
    EXPECT_FALSE(replace_appimage(appimage, temp / "missing").has_value());
    EXPECT_EQ(read_file(appimage), std::string(300'000, 'n'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), std::filesystem::directory_iterator()), 2);
}
