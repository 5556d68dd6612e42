#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/outside_file.h"
#include "support/kernel_file.h"
#include "support/temp_dir.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

void write_text(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A file opened as it is, without the openers' checks, with the size the system gives it.
OutsideFile opened_as_it_is(fs::path const& path)
{
    OutsideFile file { .fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) };
    struct stat status {};
    EXPECT_EQ(::fstat(file.fd.get(), &status), 0) << path;
    file.size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

// A folder holding one of each thing that is not a plain file: a named pipe nobody writes to, a listening
// socket, a folder, and links to the endless devices.
class NotPlainFiles {
public:
    NotPlainFiles()
    {
        EXPECT_EQ(::mkfifo(pipe().c_str(), 0600), 0);
        m_socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string const socket_path = socket().string();
        EXPECT_LT(socket_path.size(), sizeof address.sun_path);
        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_socket.get(), 1), 0);
        fs::create_directory(folder());
        fs::create_symlink(pipe(), m_dir / "link-to-pipe");
        fs::create_symlink("/dev/zero", m_dir / "link-to-zero");
    }

    fs::path pipe() const { return m_dir / "pipe"; }
    fs::path socket() const { return m_dir / "socket"; }
    fs::path folder() const { return m_dir / "folder"; }
    fs::path operator/(fs::path const& child) const { return m_dir / child; }

    // Every path here that a reader must refuse as not a file.
    std::vector<fs::path> all() const
    {
        return { pipe(), socket(), folder(), m_dir / "link-to-pipe", m_dir / "link-to-zero", "/dev/zero",
            "/dev/urandom", "/dev/null" };
    }

private:
    TempDir m_dir;
    UniqueFd m_socket;
};

}

TEST(OutsideFile, RefusesEverythingButARegularFileAtOnce)
{
    NotPlainFiles paths;
    for (auto const& path : paths.all()) {
        SCOPED_TRACE(path);
        auto opened = open_outside_file(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), NOT_A_FILE);
        EXPECT_EQ(read_outside_file(path, 1024).error(), NOT_A_FILE);
        EXPECT_EQ(read_document_file(path).error(), NOT_A_FILE);
        // The application's own reader takes the same way, so no read waits on a pipe or runs on without end.
        EXPECT_EQ(read_file(path).error(), NOT_A_FILE);
    }
}

TEST(OutsideFile, OpensAFolderOnlyWhereFoldersAreAccepted)
{
    NotPlainFiles paths;
    auto folder = open_outside_file(paths.folder(), Links::Follow, Accepted::FilesAndFolders);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(folder->is_folder);
    for (auto const& path : { paths.pipe(), paths.socket(), fs::path("/dev/zero") })
        EXPECT_EQ(open_outside_file(path, Links::Follow, Accepted::FilesAndFolders).error(), NOT_A_FILE) << path;
}

TEST(OutsideFile, FollowsLinksUnlessTheCallerRefusesThem)
{
    TempDir dir;
    write_text(dir / "plain.txt", "plain");
    fs::create_symlink(dir / "plain.txt", dir / "link.txt");
    EXPECT_EQ(read_outside_file(dir / "link.txt", 100).value(), "plain");
    EXPECT_EQ(read_outside_file(dir / "link.txt", 100, Links::Refuse).error(), NOT_A_FILE);
    EXPECT_EQ(read_outside_file(dir / "plain.txt", 100, Links::Refuse).value(), "plain");
    EXPECT_EQ(read_outside_file(dir / "missing.txt", 100).error(), "No such file or directory (os error 2)");
}

TEST(OutsideFile, AFileLargerThanTheCapIsRefusedWithoutBeingRead)
{
    TempDir dir;
    write_text(dir / "exact", std::string(1000, 'x'));
    EXPECT_EQ(read_outside_file(dir / "exact", 1000).value(), std::string(1000, 'x'));
    auto over = read_outside_file(dir / "exact", 999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "File too large: more than 999 bytes");
    EXPECT_TRUE(is_file_too_large(over.error()));

    // A terabyte of holes: reading it whole would take hours and all memory; the refusal comes at once.
    auto const huge = dir / "huge";
    {
        UniqueFd file(::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(file.get(), off_t { 1 } << 40), 0);
    }
    EXPECT_TRUE(is_file_too_large(read_outside_file(huge, 1 << 20).error()));
    EXPECT_TRUE(is_file_too_large(read_document_file(huge).error()));
}

TEST(OutsideFile, AFileThatGrowsPastTheCapWhileReadIsRefused)
{
    TempDir dir;
    auto const path = dir / "growing";
    write_text(path, "start");
    auto opened = open_outside_file(path);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->size, 5U);
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(200, 'y');
    EXPECT_EQ(read_opened_file(*opened, 100).error(), "File too large: more than 100 bytes");

    // Growth within the cap is read to the new end; a file whose size says nothing (the kernel's own files
    // show 0) is held to the cap all the same.
    auto again = open_outside_file(path);
    ASSERT_TRUE(again);
    std::ofstream(path, std::ios::binary | std::ios::app) << "end";
    EXPECT_EQ(read_opened_file(*again, 1000).value(), "start" + std::string(200, 'y') + "end");
    EXPECT_TRUE(is_file_too_large(read_opened_file(opened_as_it_is("/proc/self/status"), 10).error()));
    EXPECT_TRUE(read_opened_file(opened_as_it_is("/proc/self/status"), 1 << 20).value().starts_with("Name:"));
}

TEST(OutsideFile, FilesThatSayNothingOfTheirSizeEndTooLargeAtTheCap)
{
    // Their size says 0 and they read on; some refuse a read that is not of whole entries (the page map's are 8
    // bytes), so that a look of one byte past the cap would fail with the system's "Invalid argument". Whatever the
    // cap, they end with the refusal a file past it gets, never a system error. The kernel's own files show it
    // best; no path reaches them through the openers any more, so they are opened here as they are.
    struct Case {
        char const* path;
        std::uint64_t cap;
    };
    Case const cases[] = {
        { "/proc/self/pagemap", 1000 },
        { "/proc/self/pagemap", 64 * 1024 },
        { "/proc/self/pagemap", 64 * 1024 + 3 },
        { "/proc/self/pagemap", 1024 * 1024 },
        { "/proc/self/status", 10 },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(fmt::format("{} within {} bytes", test.path, test.cap));
        EXPECT_EQ(read_opened_file(opened_as_it_is(test.path), test.cap).error(), file_too_large(test.cap));
    }
}

TEST(OutsideFile, NothingOnTheKernelsFileSystemsIsReadWrittenOrKeptAsAFolder)
{
    TempDir dir;
    write_text(dir / "stored.txt", "stored");
    UniqueFd stored(::open((dir / "stored.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(stored.is_open());
    fs::create_symlink("/proc/self/comm", dir / "link-to-comm");
    fs::create_symlink("/proc/self", dir / "link-to-self");
    fs::create_symlink("/sys/kernel", dir / "link-to-sysfs");
    auto const process_name = [] { return read_kernel_file("/proc/self/comm").value_or(""); };
    auto const name_before = process_name();
    ASSERT_FALSE(name_before.empty());

    struct Case {
        fs::path path;
        char const* file_system;
    };
    // The ones that look like stored files lead there through /proc's own links: the last one names the file
    // opened above, and /dev/stdout the test's own output, whatever that is.
    Case const cases[] = {
        { "/proc/kmsg", "proc" },
        { "/proc/self/comm", "proc" },
        { "/proc/self/fd/1", "proc" },
        { "/dev/stdout", "proc" },
        { dir / "link-to-comm", "proc" },
        { dir / "link-to-self" / "comm", "proc" },
        { dir / "link-to-self" / "fd" / std::to_string(stored.get()), "proc" },
        { fs::path("/proc/self/root") / (dir / "stored.txt").relative_path(), "proc" },
        { fs::path("/proc/self/fd") / std::to_string(stored.get()), "proc" },
        { "/sys/kernel/notes", "sysfs" },
        { dir / "link-to-sysfs" / "new-export.json", "sysfs" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.path);
        auto const refusal = on_kernel_file_system(test.path, test.file_system);
        EXPECT_NE(refusal.find(fmt::format("the kernel's {} file system", test.file_system)), std::string::npos);
        EXPECT_EQ(read_outside_file(test.path, 1024).error(), refusal);
        EXPECT_EQ(open_outside_file(test.path, Links::Follow, Accepted::FilesAndFolders).error(), refusal);
        EXPECT_EQ(create_outside_file(test.path).error(), refusal);
        EXPECT_EQ(write_file_in_place(test.path, "exported").error(), refusal);
        EXPECT_EQ(check_real_file_system(test.path).error(), refusal);
    }
    EXPECT_EQ(process_name(), name_before) << "an export renamed the process";
    EXPECT_EQ(read_file(dir / "stored.txt").value_or(""), "stored");

    // Folders: the kernel's are refused whether they exist or are still to be made in them.
    for (auto const& [folder, file_system] : { std::pair<fs::path, char const*> { "/proc/self", "proc" },
             { "/sys/kernel", "sysfs" }, { "/proc/self/new/folder", "proc" }, { dir / "link-to-self" / "new", "proc" } }) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(check_real_file_system(folder).error(), on_kernel_file_system(folder, file_system));
    }
    EXPECT_TRUE(check_real_file_system(dir.path()));
    EXPECT_TRUE(check_real_file_system(dir / "still" / "to" / "make"));
    EXPECT_TRUE(check_real_file_system(dir / ".." / dir.path().filename() / "stored.txt"));
    EXPECT_TRUE(read_outside_file(dir / "stored.txt", 100));
}

TEST(OutsideFile, AnOpenedFileStaysNonBlockingAndAReadThatWouldWaitEndsAtOnce)
{
    TempDir dir;
    write_text(dir / "plain.txt", "plain");
    auto opened = open_outside_file(dir / "plain.txt");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(read_opened_file(*opened, 100).value(), "plain");

    // A descriptor with nothing to read yet, whose writer stays silent: what a file of a kind no check knows
    // would give.
    auto const pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    OutsideFile silent { .fd = UniqueFd(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) };
    ASSERT_TRUE(silent.fd.is_open());
    UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer.is_open());
    EXPECT_EQ(read_opened_file(silent, 100).error(), FILE_WOULD_WAIT);
    // The path itself is no file, with or without its writer.
    EXPECT_EQ(read_outside_file(pipe, 100).error(), NOT_A_FILE);
}

TEST(OutsideFile, CopiesAnOpenedFileWithinItsCap)
{
    TempDir dir;
    write_text(dir / "source", "copied bytes");
    auto const copy_to = [&](fs::path const& target, std::uint64_t cap) {
        auto source = open_outside_file(dir / "source");
        EXPECT_TRUE(source);
        UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        return copy_opened_file(*source, out.get(), cap);
    };
    ASSERT_TRUE(copy_to(dir / "copy", 12));
    EXPECT_EQ(read_file(dir / "copy").value(), "copied bytes");
    EXPECT_TRUE(is_file_too_large(copy_to(dir / "short", 11).error()));
}

TEST(OutsideFile, AWriteToAPathTheUserNamesRefusesWhatIsNoRegularFile)
{
    NotPlainFiles paths;
    // A pipe somebody reads: the write would hand the bytes to that reader, or wait for one without it.
    UniqueFd reader(::open(paths.pipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.is_open());
    for (auto const& path : { paths.pipe(), paths.socket(), paths.folder(), paths / "link-to-zero", fs::path("/dev/null") }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(create_outside_file(path).error(), NOT_A_FILE);
        EXPECT_EQ(write_file_in_place(path, "exported").error(), NOT_A_FILE);
    }
    char byte = 0;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "the pipe's reader was handed bytes";
    reader.reset();
    EXPECT_EQ(write_file_in_place(paths.pipe(), "exported").error(), NOT_A_FILE) << "a pipe nobody reads";

    ASSERT_TRUE(write_file_in_place(paths / "export.json", "a longer first export"));
    ASSERT_TRUE(write_file_in_place(paths / "export.json", "second"));
    EXPECT_EQ(read_file(paths / "export.json").value(), "second");
}
