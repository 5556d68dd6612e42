#include "core/files.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.h"
#include "core/outside_file.h"
#include "core/unique_fd.h"

namespace zolta {

namespace fs = std::filesystem;

std::string os_error_text(int error_number)
{
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> make_directories(fs::path const& folder, FileMode mode)
{
    if (folder.empty())
        return {};
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return fail(os_error_text(EEXIST));
    }
    if (folder.has_parent_path() && folder.parent_path() != folder)
        TRY(make_directories(folder.parent_path(), mode));
    mode_t permissions = mode == FileMode::Private ? 0700 : 0755;
    if (::mkdir(folder.c_str(), permissions) != 0 && errno != EEXIST)
        return fail(os_error_text(errno));
    if (mode == FileMode::Private && ::chmod(folder.c_str(), 0700) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<void> ensure_private_directory(fs::path const& folder)
{
    TRY(make_directories(folder, FileMode::Private));
    if (::chmod(folder.c_str(), 0700) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<void> sync_directory(fs::path const& folder)
{
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        return fail(os_error_text(errno));
    return {};
}

std::string temporary_name_suffix()
{
    return fmt::format(".tmp-{}-{}", ::getpid(), base64url_encode_unpadded(random_bytes(9)));
}

Result<void> write_file_atomic_with(fs::path const& target, std::function<Result<void>(int fd)> const& fill, FileMode mode)
{
    fs::path folder = target.parent_path();
    fs::path temporary = folder / fmt::format(".{}{}", target.filename().native(), temporary_name_suffix());
    mode_t permissions = mode == FileMode::Private ? 0600 : 0644;
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (fd.get() < 0)
        return fail(os_error_text(errno));

    auto cleanup_on_error = [&](std::string error) -> Result<void> {
        ::unlink(temporary.c_str());
        return fail(std::move(error));
    };
    if (mode == FileMode::Private && ::fchmod(fd.get(), 0600) != 0)
        return cleanup_on_error(os_error_text(errno));
    if (auto written = fill(fd.get()); !written)
        return cleanup_on_error(written.error());
    if (::fsync(fd.get()) != 0)
        return cleanup_on_error(os_error_text(errno));
    if (::close(fd.release()) != 0)
        return cleanup_on_error(os_error_text(errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return cleanup_on_error(os_error_text(errno));
    TRY(sync_directory(folder));
    return {};
}

Result<void> write_file_atomic(fs::path const& target, std::string_view bytes, FileMode mode)
{
    return write_file_atomic_with(target, [bytes](int fd) { return write_all(fd, bytes); }, mode);
}

Result<void> write_private_file_atomic(fs::path const& target, std::string_view bytes)
{
    if (target.has_parent_path()) {
        std::error_code error;
        if (!fs::exists(target.parent_path(), error))
            TRY(make_directories(target.parent_path(), FileMode::Private));
    }
    return write_file_atomic(target, bytes, FileMode::Private);
}

Result<void> write_file_in_place(fs::path const& target, std::string_view bytes)
{
    UniqueFd fd = TRY(create_outside_file(target));
    TRY(write_all(fd.get(), bytes));
    if (::close(fd.release()) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<std::string> read_file(fs::path const& path)
{
    return read_outside_file(path, std::numeric_limits<std::uint64_t>::max());
}

}
