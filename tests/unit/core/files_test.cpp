#include <gtest/gtest.h>

#include <csignal>
#include <random>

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
