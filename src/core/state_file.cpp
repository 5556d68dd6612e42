#include "core/state_file.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace zolta {

namespace fs = std::filesystem;

namespace {

// How many copies one corrupt file may have under the same second's name before keeping it aside gives up.
constexpr int MAX_CORRUPT_COPIES_PER_SECOND = 100;

// The numbers of the system's errors that a later try may not meet: no file handle free in the process or in the
// system, no memory.
constexpr std::array<int, 3> PASSING_ERRORS = { EMFILE, ENFILE, ENOMEM };

std::string utc_stamp()
{
    std::time_t const now = std::time(nullptr);
    std::tm parts {};
    gmtime_r(&now, &parts);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
        parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Whether a hard link failed because the file system has none, or none more for this file.
bool cannot_link_here(int error)
{
    return error == EPERM || error == EMLINK || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP
        || error == EXDEV;
}

// A copy of the file's bytes under the new name `copy`, which must not exist yet; false when it does.
Result<bool> copy_beside(fs::path const& path, fs::path const& copy)
{
    auto source = TRY(open_outside_file(path));
    auto copied = write_new_file(
        copy, [&](int fd) { return copy_opened_file(source, fd, std::numeric_limits<std::uint64_t>::max()); },
        FileMode::Private);
    if (!copied) {
        if (copied.error() == os_error_text(EEXIST))
            return false;
        return fail(std::move(copied).error());
    }
    return true;
}

}

bool is_passing_failure(std::string_view error)
{
    if (error.find(NO_DOCUMENT_MEMORY) != std::string_view::npos
        || error.find(APPLICATION_STOPPING) != std::string_view::npos)
        return true;
    for (int number : PASSING_ERRORS) {
        // The number, not the words: the system words its errors in the user's language.
        if (error.find(fmt::format("(os error {})", number)) != std::string_view::npos)
            return true;
    }
    return false;
}

Result<std::optional<std::string>> read_state_file_bytes(fs::path const& path)
{
    TRY(check_whole_path(path.native()));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return fail(os_error_text(errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return fail(os_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return fail(std::string(NOT_A_FILE));
    int const flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(os_error_text(errno));
    OutsideFile const file { .fd = std::move(fd), .is_folder = false, .size = static_cast<std::uint64_t>(status.st_size) };
    return std::optional(TRY(read_opened_file(file, std::numeric_limits<std::uint64_t>::max())));
}

Result<fs::path> keep_corrupt_state_file(fs::path const& path)
{
    TRY(check_whole_path(path.native()));
    auto const stamp = utc_stamp();
    for (int copy_number = 1; copy_number <= MAX_CORRUPT_COPIES_PER_SECOND; ++copy_number) {
        auto copy = path;
        copy += copy_number == 1 ? fmt::format(".corrupt-{}", stamp) : fmt::format(".corrupt-{}-{}", stamp, copy_number);
        if (::link(path.c_str(), copy.c_str()) == 0)
            return copy;
        int const error = errno;
        if (error == EEXIST)
            continue;
        if (!cannot_link_here(error))
            return fail("could not keep the damaged file {} aside: {}", quoted_path(path), os_error_text(error));
        auto copied = copy_beside(path, copy);
        if (!copied)
            return fail("could not keep the damaged file {} aside: {}", quoted_path(path), copied.error());
        if (*copied)
            return copy;
    }
    return fail("could not keep the damaged file {} aside: {}", quoted_path(path), os_error_text(EEXIST));
}

}
