#include "core/outside_file.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/files.h"

namespace zolta {

namespace {

constexpr std::string_view TOO_LARGE_PREFIX = "File too large: more than ";
constexpr std::size_t READ_PIECE_BYTES = 64 * 1024;

bool is_accepted(mode_t mode, Accepted accepted)
{
    return S_ISREG(mode) || (accepted == Accepted::FilesAndFolders && S_ISDIR(mode));
}

Error not_a_file()
{
    return fail(std::string(NOT_A_FILE));
}

// Puts the descriptor back into blocking mode, so that a regular file reads and writes as any other does.
Result<void> clear_nonblocking(int fd)
{
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(os_error_text(errno));
    return {};
}

// Reads `fd` to its end, a piece at a time handed to `take`, and refuses the file once more than `max_bytes`
// came. Every read asks for a whole piece, also the one that looks past the cap: files whose size says nothing
// (those of /proc and /sys) may refuse a read of one byte where a whole one is taken (/proc/self/pagemap reads only
// whole entries), and a file that still answers beyond the cap is too large whatever it says there. Ends at once
// when the application stops.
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
        if (!charge_document_memory(bytes - m_charged, bytes <= SMALL_DOCUMENT_BYTES))
            return fail(std::string(NO_DOCUMENT_MEMORY));
        m_charged = bytes;
        return {};
    }

private:
    std::size_t m_charged { 0 };
};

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
    TRY(clear_nonblocking(fd.get()));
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
    // (or nothing, as the files of /proc do) goes on.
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
    TRY(clear_nonblocking(fd.get()));
    return fd;
}

}
