#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <random>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "support/temp_dir.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaryFiles)
{
    TempDir dir;
    auto target = dir / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    ASSERT_TRUE(write_file_atomic(target, "second"));
    EXPECT_EQ(read_file(target).value(), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator {}), 1);
}

TEST(Files, PrivateWriteCreates0600FileIn0700Folder)
{
    TempDir dir;
    auto target = dir / "nested" / "deeper" / "runtime.json";
    ASSERT_TRUE(write_private_file_atomic(target, "{}"));
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(mode_of(target.parent_path()), 0700);
    EXPECT_EQ(mode_of(target.parent_path().parent_path()), 0700);
}

TEST(Files, EnsurePrivateDirectoryTightensAnExistingFolder)
{
    TempDir dir;
    auto folder = dir / "data";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    ASSERT_TRUE(ensure_private_directory(folder));
    EXPECT_EQ(mode_of(folder), 0700);
}

TEST(Files, AtomicWriteIntoMissingFolderFailsWithOsText)
{
    TempDir dir;
    auto result = write_file_atomic(dir / "missing" / "file", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(dir / "nothing").error(), "No such file or directory (os error 2)");
}

TEST(Files, CreateDirectoriesRefusesAFileInTheWay)
{
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
    EXPECT_FALSE(make_directories(dir / "file" / "below"));
    EXPECT_FALSE(make_directories(dir / "file"));
}

TEST(Files, KillDuringWritesNeverLeavesAHalfFile)
{
    TempDir dir;
    auto target = dir / "state.json";
    std::string const old_contents(256 * 1024, 'a');
    std::string const new_contents(256 * 1024, 'b');
    ASSERT_TRUE(write_file_atomic(target, old_contents));

    std::mt19937 random(12345);
    for (int round = 0; round < 15; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int index = 0;; ++index)
                (void)write_file_atomic(target, index % 2 ? old_contents : new_contents);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(100, 5000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto contents = read_file(target);
        ASSERT_TRUE(contents);
        EXPECT_TRUE(*contents == old_contents || *contents == new_contents) << "round " << round;
    }
}

// A create-exclusive write gives a free name its whole content and leaves a name that anything already has as it
// was, a dangling link or a folder included; no temporary file stays behind either way.
TEST(Files, ExclusiveCreateTakesOnlyAFreeName)
{
    TempDir dir;
    write_file_in_place(dir / "file.json", "mine").value();
    fs::create_symlink(dir / "nowhere", dir / "link.json");
    fs::create_directory(dir / "folder.json");

    struct Case {
        char const* name;
        NewFile expected;
    };
    for (auto const& [name, expected] : { Case { "free.json", NewFile::Created }, Case { "file.json", NewFile::Taken },
             Case { "link.json", NewFile::Taken }, Case { "folder.json", NewFile::Taken } }) {
        auto created = create_file_exclusive(dir / name, "new");
        ASSERT_TRUE(created) << name << ": " << created.error();
        EXPECT_EQ(*created, expected) << name;
    }
    EXPECT_EQ(read_file(dir / "free.json").value(), "new");
    EXPECT_EQ(mode_of(dir / "free.json"), 0644u);
    EXPECT_EQ(read_file(dir / "file.json").value(), "mine");
    EXPECT_EQ(fs::read_symlink(dir / "link.json"), dir / "nowhere");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir / "folder.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator {}), 4);

    EXPECT_FALSE(create_file_exclusive(dir / "missing" / "x.json", "x"));
}

// Of many writers that want the same new name at once, exactly one gets it, and the file holds that writer's
// content whole.
TEST(Files, ExclusiveCreateHandsANameToOneWriterOnly)
{
    TempDir dir;
    constexpr int WRITERS = 16;
    std::atomic<int> created { 0 };
    std::atomic<int> winner { -1 };
    std::vector<std::thread> writers;
    for (int index = 0; index < WRITERS; ++index) {
        writers.emplace_back([&, index] {
            auto outcome = create_file_exclusive(dir / "shared.json", std::string(64 * 1024, static_cast<char>('a' + index)));
            if (outcome && *outcome == NewFile::Created) {
                ++created;
                winner = index;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(created.load(), 1);
    ASSERT_GE(winner.load(), 0);
    EXPECT_EQ(read_file(dir / "shared.json").value(), std::string(64 * 1024, static_cast<char>('a' + winner.load())));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator {}), 1);
}

// A name as long as the file system takes is written whole, replaced and created alike: the temporary file
// beside it is named short enough too.
TEST(Files, WritesTakeNamesUpToTheFileSystemsLimit)
{
    TempDir dir;
    auto const longest = dir / std::string(NAME_MAX, 'n');
    ASSERT_TRUE(write_file_atomic(longest, "first"));
    ASSERT_TRUE(write_file_atomic(longest, "second"));
    EXPECT_EQ(read_file(longest).value(), "second");
    auto const also_longest = dir / std::string(NAME_MAX, 'm');
    EXPECT_EQ(create_file_exclusive(also_longest, "x"), NewFile::Created);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator {}), 2);
}
