#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <csignal>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/outside_file.h"
#include "support/naming_calls.h"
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

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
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

// Making a folder succeeds only when a folder stands there afterwards: what has the name without being one (a
// dangling link, a loop of links) is refused with the system's word for it, however the name was reached.
TEST(Files, CreateDirectoriesSucceedsOnlyWhereAFolderStandsAfter)
{
    TempDir dir;
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "to-folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    fs::create_symlink(dir / "itself", dir / "itself");
    struct Case {
        char const* path;
        std::optional<std::string> error;
    };
    Case const cases[] = {
        { "folder", std::nullopt },
        { "to-folder", std::nullopt },
        { "new/and/deeper", std::nullopt },
        { "dangling", "No such file or directory (os error 2)" },
        { "loop-a", "Too many levels of symbolic links (os error 40)" },
        { "itself", "Too many levels of symbolic links (os error 40)" },
        { "loop-a/below", "Too many levels of symbolic links (os error 40)" },
    };
    for (auto const& entry : cases) {
        auto made = make_directories(dir / entry.path);
        if (!entry.error) {
            EXPECT_TRUE(made) << entry.path << ": " << made.error();
            EXPECT_TRUE(fs::is_directory(dir / entry.path)) << entry.path;
        } else {
            ASSERT_FALSE(made) << entry.path;
            EXPECT_EQ(made.error(), *entry.error) << entry.path;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// A path the system would read only up to a NUL byte is refused by every helper that hands a path to it, and
// nothing happens at the path before the NUL.
TEST(Files, APathHoldingANulByteIsRefusedBeforeAnySystemCall)
{
    TempDir dir;
    fs::create_directory(dir / "a");
    std::string const cut = (dir / "a" / "file.json").string();
    std::string const whole = cut + std::string("\0.evil", 6);
    std::string const folder = (dir / "b").string() + std::string("\0c", 2);
    struct Case {
        char const* name;
        std::function<std::string()> error;
    };
    auto const error_of = [](auto const& result) { return result ? std::string("no error") : result.error(); };
    std::vector<Case> const cases = {
        { "atomic write", [&] { return error_of(write_file_atomic(whole, "x")); } },
        { "private write", [&] { return error_of(write_private_file_atomic(whole, "x")); } },
        { "exclusive create", [&] { return error_of(create_file_exclusive(whole, "x")); } },
        { "write in place", [&] { return error_of(write_file_in_place(whole, "x")); } },
        { "read", [&] { return error_of(read_file(whole)); } },
        { "outside read", [&] { return error_of(read_document_file(whole)); } },
        { "folder", [&] { return error_of(make_directories(folder)); } },
    };
    write_file_in_place(cut, "kept").value();
    for (auto const& test : cases)
        EXPECT_EQ(test.error(), PATH_HOLDS_NUL) << test.name;
    EXPECT_EQ(read_file(cut).value(), "kept");
    EXPECT_EQ(names_in(dir / "a"), std::vector<std::string> { "file.json" });
    EXPECT_FALSE(fs::exists(dir / "b"));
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

namespace {

// The file systems new names are claimed on: one with every call, one without a rename that refuses to replace
// (which links instead), and ones with neither such a rename nor hard links (which claim instead), each with
// the errors it answers.
struct FileSystem {
    char const* name;
    int rename_error;
    int link_error;
};
constexpr FileSystem FILE_SYSTEMS[] = {
    { "every call", 0, 0 },
    { "no rename that refuses to replace", EINVAL, 0 },
    { "a VirtualBox shared folder", EINVAL, EPERM },
    { "a FUSE file system without either", ENOSYS, ENOSYS },
    { "a FUSE file system that says it is not supported", EOPNOTSUPP, EOPNOTSUPP },
};

// The calls a file system lacks, missing while it lives.
std::unique_ptr<NamingCallsMissing> on(FileSystem const& file_system)
{
    if (file_system.rename_error == 0)
        return nullptr;
    return std::make_unique<NamingCallsMissing>(file_system.rename_error, file_system.link_error);
}

}

// A create-exclusive write gives a free name its whole content and leaves a name that anything already has as it
// was, a dangling link or a folder included, on every file system; no temporary file or claim stays behind
// either way. A claim that another writer holds keeps its name taken.
TEST(Files, ExclusiveCreateTakesOnlyAFreeNameOnEveryFileSystem)
{
    for (auto const& file_system : FILE_SYSTEMS) {
        SCOPED_TRACE(file_system.name);
        TempDir dir;
        write_file_in_place(dir / "file.json", "mine").value();
        fs::create_symlink(dir / "nowhere", dir / "link.json");
        fs::create_directory(dir / "folder.json");
        write_file_in_place(dir / ".claimed.json.claim", "").value();
        auto const missing = on(file_system);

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
        if (file_system.link_error != 0) {
            EXPECT_EQ(create_file_exclusive(dir / "claimed.json", "new"), NewFile::Taken);
            EXPECT_FALSE(fs::exists(dir / "claimed.json"));
        }
        EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string> { ".claimed.json.claim", "file.json", "folder.json", "free.json", "link.json" }));

        EXPECT_FALSE(create_file_exclusive(dir / "missing" / "x.json", "x"));
    }
}

// Of many writers that want the same new name at once, exactly one gets it, and the file holds that writer's
// content whole, on every file system.
TEST(Files, ExclusiveCreateHandsANameToOneWriterOnlyOnEveryFileSystem)
{
    for (auto const& file_system : FILE_SYSTEMS) {
        SCOPED_TRACE(file_system.name);
        TempDir dir;
        auto const missing = on(file_system);
        constexpr int WRITERS = 16;
        std::atomic<int> created { 0 };
        std::atomic<int> winner { -1 };
        std::vector<std::thread> writers;
        for (int index = 0; index < WRITERS; ++index) {
            writers.emplace_back([&, index] {
                auto outcome = create_file_exclusive(dir / "shared.json", std::string(64 * 1024, static_cast<char>('a' + index)));
                EXPECT_TRUE(outcome) << outcome.error();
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
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string> { "shared.json" });
    }
}

// Where the file system has neither call, the name still appears only as its whole file is renamed into place:
// it is never created empty first, so no reader can find it holding less than all of its content.
TEST(Files, WithoutTheCallsANewNameAppearsOnlyWithItsWholeContent)
{
    TempDir dir;
    NamingCallsMissing const missing(EINVAL, EPERM);
    int const watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY), 0);

    ASSERT_EQ(create_file_exclusive(dir / "new.json", "whole"), NewFile::Created);

    std::vector<std::pair<std::string, std::uint32_t>> events;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* cursor = buffer; cursor < buffer + length;) {
            auto const* event = reinterpret_cast<inotify_event const*>(cursor);
            if (event->len > 0)
                events.emplace_back(event->name, event->mask);
            cursor += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    std::vector<std::uint32_t> on_the_name;
    for (auto const& [name, mask] : events) {
        if (name == "new.json")
            on_the_name.push_back(mask);
    }
    EXPECT_EQ(on_the_name, std::vector<std::uint32_t> { IN_MOVED_TO });
    EXPECT_EQ(read_file(dir / "new.json").value(), "whole");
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
