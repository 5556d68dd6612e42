#include "core/outside_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/files.h"
#include "core/text.h"

namespace zolta {

namespace {

constexpr std::string_view TOO_LARGE_PREFIX = "File too large: more than ";
constexpr std::size_t READ_PIECE_BYTES = 64 * 1024;

namespace fs = std::filesystem;

// NOTE: <linux/magic.h> names none of these three; the numbers are the kernel's own.
constexpr std::uint32_t CONFIGFS_MAGIC = 0x62656570;
constexpr std::uint32_t FUSECTL_SUPER_MAGIC = 0x65735543;
constexpr std::uint32_t MQUEUE_MAGIC = 0x19800202;

struct KernelFileSystem {
    std::uint32_t magic;
    std::string_view name;
};

// The file systems through which the kernel shows its state and takes its controls, and those behind its own
// objects (pipes, sockets, namespaces): none holds a file anyone stored.
constexpr KernelFileSystem KERNEL_FILE_SYSTEMS[] = {
    { PROC_SUPER_MAGIC, "proc" },
    { SYSFS_MAGIC, "sysfs" },
    { DEBUGFS_MAGIC, "debugfs" },
    { TRACEFS_MAGIC, "tracefs" },
    { SECURITYFS_MAGIC, "securityfs" },
    { SELINUX_MAGIC, "selinuxfs" },
    { SMACK_MAGIC, "smackfs" },
    { AAFS_MAGIC, "apparmorfs" },
    { CGROUP_SUPER_MAGIC, "cgroup" },
    { CGROUP2_SUPER_MAGIC, "cgroup2" },
    { RDTGROUP_SUPER_MAGIC, "resctrl" },
    { CONFIGFS_MAGIC, "configfs" },
    { DEVPTS_SUPER_MAGIC, "devpts" },
    { BPF_FS_MAGIC, "bpf" },
    { PSTOREFS_MAGIC, "pstore" },
    { EFIVARFS_MAGIC, "efivarfs" },
    { BINFMTFS_MAGIC, "binfmt_misc" },
    { NSFS_MAGIC, "nsfs" },
    { USBDEVICE_SUPER_MAGIC, "usbfs" },
    { OPENPROM_SUPER_MAGIC, "openpromfs" },
    { XENFS_SUPER_MAGIC, "xenfs" },
    { BINDERFS_SUPER_MAGIC, "binder" },
    { FUSECTL_SUPER_MAGIC, "fusectl" },
    { MQUEUE_MAGIC, "mqueue" },
    { PIPEFS_MAGIC, "pipefs" },
    { SOCKFS_MAGIC, "sockfs" },
    { ANON_INODE_FS_MAGIC, "anon_inodefs" },
    { BDEVFS_MAGIC, "bdev" },
};

// As many links as the system itself follows in one path.
constexpr int MAX_LINKS_FOLLOWED = 40;

std::optional<std::string_view> kernel_file_system_of(struct statfs const& info)
{
    // Every number is 32 bits wide; the field is wider on 64-bit systems.
    auto const magic = static_cast<std::uint32_t>(info.f_type);
    for (auto const& file_system : KERNEL_FILE_SYSTEMS) {
        if (file_system.magic == magic)
            return file_system.name;
    }
    return std::nullopt;
}

// The kernel's file system that `path` leads onto, if any. Each part of the path that exists is looked at where
// the system finds it, links followed (the last part's only with Links::Follow), so that a link into /proc leads
// the look there, and no path gets past it through /proc's own links (/proc/self/fd/1, /proc/self/root/...), which
// lie in /proc itself. A file system is asked its kind once, where the path enters it. The look ends quietly at a
// part that does not exist or cannot be looked at: what is still to be made goes into the nearest folder that
// exists, which was looked at, and any error is for the call that follows to report.
std::optional<std::string_view> kernel_file_system_on_the_way(fs::path const& path, Links links)
{
    fs::path full = path;
    if (!full.is_absolute()) {
        std::error_code error;
        auto const here = fs::current_path(error);
        if (error)
            return std::nullopt;
        full = here / path;
    }
    // The parts still to look at, the next one last.
    std::vector<std::string> ahead;
    auto const put_ahead = [&ahead](fs::path const& parts) {
        auto const first_new = ahead.size();
        for (auto const& part : parts.relative_path())
            ahead.push_back(part.native());
        std::reverse(ahead.begin() + static_cast<std::ptrdiff_t>(first_new), ahead.end());
    };
    put_ahead(full);

    std::vector<dev_t> real_devices;
    auto const kernel_file_system_at = [&real_devices](fs::path const& place, dev_t device) -> std::optional<std::string_view> {
        if (std::ranges::find(real_devices, device) != real_devices.end())
            return std::nullopt;
        struct statfs info {};
        if (::statfs(place.c_str(), &info) != 0)
            return std::nullopt;
        auto const kernel = kernel_file_system_of(info);
        if (!kernel)
            real_devices.push_back(device);
        return kernel;
    };

    fs::path reached("/");
    struct stat status {};
    if (::stat(reached.c_str(), &status) != 0)
        return std::nullopt;
    if (auto kernel = kernel_file_system_at(reached, status.st_dev))
        return kernel;
    int links_followed = 0;
    while (!ahead.empty()) {
        std::string const part = std::move(ahead.back());
        ahead.pop_back();
        if (part.empty() || part == ".")
            continue;
        // What has been reached holds no links, so going up from it is going up where the system would.
        if (part == "..") {
            reached = reached.parent_path();
            continue;
        }
        auto next = reached / part;
        if (::lstat(next.c_str(), &status) != 0)
            return std::nullopt;
        if (S_ISLNK(status.st_mode)) {
            // A last link that is not followed leads nowhere: its own file system is its folder's.
            if (ahead.empty() && links == Links::Refuse)
                return std::nullopt;
            std::error_code error;
            auto const target = fs::read_symlink(next, error);
            if (error || ++links_followed > MAX_LINKS_FOLLOWED)
                return std::nullopt;
            if (target.is_absolute())
                reached = "/";
            put_ahead(target);
            continue;
        }
        reached = std::move(next);
        if (auto kernel = kernel_file_system_at(reached, status.st_dev))
            return kernel;
    }
    return std::nullopt;
}

Result<void> check_path_file_systems(fs::path const& path, Links links)
{
    if (auto kernel = kernel_file_system_on_the_way(path, links))
        return fail(on_kernel_file_system(path, *kernel));
    return {};
}

// The opened object's own file system decides in the end: something else may stand at the path by now.
Result<void> check_opened_file_system(int fd, fs::path const& path)
{
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return fail(os_error_text(errno));
    if (auto kernel = kernel_file_system_of(info))
        return fail(on_kernel_file_system(path, *kernel));
    return {};
}

bool is_accepted(mode_t mode, Accepted accepted)
{
    return S_ISREG(mode) || (accepted == Accepted::FilesAndFolders && S_ISDIR(mode));
}

Error not_a_file()
{
    return fail(std::string(NOT_A_FILE));
}

// Puts a descriptor opened for writing back into blocking mode, so that a regular file is written as any other is.
Result<void> clear_nonblocking(int fd)
{
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(os_error_text(errno));
    return {};
}

// Reads `fd` to its end, a piece at a time handed to `take`, and refuses the file once more than `max_bytes`
// came. Every read asks for a whole piece, also the one that looks past the cap: files whose size says nothing
// may refuse a read of one byte where a whole one is taken (the kernel's page map reads only whole entries), and a
// file that still answers beyond the cap is too large whatever it says there. A descriptor that has nothing to
// read yet ends the read rather than waiting for more; so does the application stopping.
template<typename Take>
Result<void> read_within(int fd, std::uint64_t max_bytes, Take&& take)
{
    std::array<char, READ_PIECE_BYTES> buffer;
    auto const stop = exit_stop();
    std::uint64_t total = 0;
    while (true) {
        if (stop.stop_requested())
            return fail(std::string(APPLICATION_STOPPING));
        std::uint64_t const left = max_bytes - total;
        ssize_t const count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return fail(std::string(FILE_WOULD_WAIT));
            // The cap's worth came and the file refuses to say more in its own way: it is larger than the cap.
            if (left == 0)
                return fail(file_too_large(max_bytes));
            return fail(os_error_text(errno));
        }
        if (count == 0)
            return {};
        if (static_cast<std::uint64_t>(count) > left)
            return fail(file_too_large(max_bytes));
        total += static_cast<std::uint64_t>(count);
        TRY(take(std::string_view(buffer.data(), static_cast<std::size_t>(count))));
    }
}

// What a reading has charged to the thread's document account (core/document_memory.h): the room that its text
// takes, charged before it is taken.
class TextCharge {
public:
    Result<void> cover(std::size_t bytes)
    {
        if (bytes <= m_charged)
            return {};
        if (auto const room = charge_document_memory(bytes - m_charged); !granted(room))
            return fail(std::string(room_refusal(room)));
        m_charged = bytes;
        return {};
    }

private:
    std::size_t m_charged { 0 };
};

}

std::string on_kernel_file_system(fs::path const& path, std::string_view file_system)
{
    return fmt::format("{} is on the kernel's {} file system, which shows the system's own state rather than stored "
                       "files: it is no place for documents, exports or folders",
        quoted_path(path), file_system);
}

std::string file_too_large(std::uint64_t max_bytes)
{
    return fmt::format("{}{} bytes", TOO_LARGE_PREFIX, max_bytes);
}

bool is_file_too_large(std::string_view error)
{
    return error.starts_with(TOO_LARGE_PREFIX);
}

Result<OutsideFile> open_outside_file(std::filesystem::path const& path, Links links, Accepted accepted)
{
    TRY(check_whole_path(path.native()));
    // Before anything is opened: opening some of the kernel's files acts already.
    TRY(check_path_file_systems(path, links));
    // What stands at the path is looked at first, so that a pipe or a device is not opened at all: an open has
    // effects of its own there (a writer waiting at the pipe let through, a serial line raised).
    struct stat status {};
    int const looked = links == Links::Follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (looked != 0)
        return fail(os_error_text(errno));
    if (!is_accepted(status.st_mode, accepted))
        return not_a_file();

    // Something else may stand there by the time it is opened: the open waits for nothing whatever it meets, and
    // the opened descriptor is what decides.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.is_open()) {
        // A socket and a device without its driver cannot be opened; a link where links are refused is not opened.
        if (errno == ENXIO || (errno == ELOOP && links == Links::Refuse))
            return not_a_file();
        return fail(os_error_text(errno));
    }
    if (::fstat(fd.get(), &status) != 0)
        return fail(os_error_text(errno));
    if (!is_accepted(status.st_mode, accepted))
        return not_a_file();
    TRY(check_opened_file_system(fd.get(), path));
    // The descriptor stays non-blocking: a regular file of stored data reads the same, and any other that slipped
    // through ends its read instead of holding it (read_within).
    bool const folder = S_ISDIR(status.st_mode);
    return OutsideFile { .fd = std::move(fd),
        .is_folder = folder,
        .size = folder ? 0 : static_cast<std::uint64_t>(status.st_size) };
}

Result<std::string> read_opened_file(OutsideFile const& file, std::uint64_t max_bytes)
{
    if (file.size > max_bytes)
        return fail(file_too_large(max_bytes));
    // The text is charged as its room is taken: the size the file gave at once, more as a file that says less
    // (or nothing) goes on.
    TextCharge charge;
    TRY(charge.cover(static_cast<std::size_t>(file.size)));
    std::string contents;
    contents.reserve(static_cast<std::size_t>(file.size));
    TRY(read_within(file.fd.get(), max_bytes, [&](std::string_view piece) -> Result<void> {
        if (piece.size() > contents.capacity() - contents.size()) {
            auto const wanted = std::max(contents.size() + piece.size(), 2 * contents.capacity());
            auto const room = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, max_bytes));
            TRY(charge.cover(room));
            contents.reserve(room);
        }
        contents.append(piece);
        return {};
    }));
    return contents;
}

Result<void> copy_opened_file(OutsideFile const& file, int target, std::uint64_t max_bytes)
{
    if (file.size > max_bytes)
        return fail(file_too_large(max_bytes));
    return read_within(file.fd.get(), max_bytes, [target](std::string_view piece) { return write_all(target, piece); });
}

Result<std::string> read_outside_file(std::filesystem::path const& path, std::uint64_t max_bytes, Links links)
{
    auto file = TRY(open_outside_file(path, links));
    return read_opened_file(file, max_bytes);
}

Result<std::string> read_document_file(std::filesystem::path const& path)
{
    return read_outside_file(path, MAX_DOCUMENT_FILE_BYTES);
}

Result<UniqueFd> create_outside_file(std::filesystem::path const& path)
{
    TRY(check_whole_path(path.native()));
    // A file of the kernel's acts when it is opened for writing or truncated; a new one is never made there.
    TRY(check_path_file_systems(path, Links::Follow));
    // As for reading: what stands there is looked at first and never opened when it is no regular file; a path
    // where nothing stands yet is created.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return not_a_file();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd.is_open()) {
        // A pipe without a reader, a socket and a device without its driver answer ENXIO; a folder, EISDIR.
        if (errno == ENXIO || errno == EISDIR)
            return not_a_file();
        return fail(os_error_text(errno));
    }
    if (::fstat(fd.get(), &status) != 0)
        return fail(os_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return not_a_file();
    TRY(check_opened_file_system(fd.get(), path));
    TRY(clear_nonblocking(fd.get()));
    return fd;
}

Result<void> check_real_file_system(std::filesystem::path const& path)
{
    TRY(check_whole_path(path.native()));
    return check_path_file_systems(path, Links::Follow);
}

}
