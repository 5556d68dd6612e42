#include "core/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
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

Result<void> check_whole_path(std::string_view path)
{
    if (path.find('\0') != std::string_view::npos)
        return fail(std::string(PATH_HOLDS_NUL));
    return {};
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
    TRY(check_whole_path(folder.native()));
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return fail(os_error_text(EEXIST));
    }
    if (folder.has_parent_path() && folder.parent_path() != folder)
        TRY(make_directories(folder.parent_path(), mode));
    mode_t permissions = mode == FileMode::Private ? 0700 : 0755;
    if (::mkdir(folder.c_str(), permissions) != 0) {
        if (errno != EEXIST)
            return fail(os_error_text(errno));
        // Something has the name: a folder another caller made meanwhile is what was wanted, but a dangling link
        // or a loop of links is no folder, and none can be made there.
        if (::stat(folder.c_str(), &info) != 0)
            return fail(os_error_text(errno));
        if (!S_ISDIR(info.st_mode))
            return fail(os_error_text(EEXIST));
    }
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

namespace {

// The flush of the folder that a writer just renamed its file in, worded so that its caller knows the file is
// there.
Result<void> sync_folder_after_naming(fs::path const& folder)
{
    if (auto synced = sync_directory(folder); !synced)
        return fail("{}{}", IN_PLACE_UNFLUSHED, synced.error());
    return {};
}

}

bool is_in_place_failure(std::string_view error)
{
    return error.find(IN_PLACE_UNFLUSHED) != std::string_view::npos;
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

Result<void> write_new_file(fs::path const& path, std::function<Result<void>(int fd)> const& fill, FileMode mode)
{
    TRY(check_whole_path(path.native()));
    mode_t permissions = mode == FileMode::Private ? 0600 : 0644;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    auto written = [&]() -> Result<void> {
        if (mode == FileMode::Private && ::fchmod(fd.get(), 0600) != 0)
            return fail(os_error_text(errno));
        TRY(fill(fd.get()));
        if (::fsync(fd.get()) != 0)
            return fail(os_error_text(errno));
        if (::close(fd.release()) != 0)
            return fail(os_error_text(errno));
        return {};
    }();
    if (!written) {
        ::unlink(path.c_str());
        return fail(written.error());
    }
    return {};
}

namespace {

// ".{name}{suffix}" beside the target. A name near NAME_MAX is cut short, so that the name is one the file system
// takes too.
fs::path hidden_path_beside(fs::path const& target, std::string_view suffix)
{
    auto const file_name = target.filename();
    std::string_view name = file_name.native();
    std::size_t const room = NAME_MAX - 1 - suffix.size();
    if (name.size() > room)
        name = name.substr(0, room);
    return target.parent_path() / fmt::format(".{}{}", name, suffix);
}

// The temporary file's name beside the target; its random part keeps it unique, however the name was cut.
fs::path temporary_path_beside(fs::path const& target)
{
    return hidden_path_beside(target, temporary_name_suffix());
}

// Writes a unique temporary file beside the target with `fill`, flushed and closed, and answers its path; on a
// failure nothing is left behind.
Result<fs::path> write_temporary_beside(fs::path const& target, std::function<Result<void>(int fd)> const& fill,
    FileMode mode)
{
    auto temporary = temporary_path_beside(target);
    TRY(write_new_file(temporary, fill, mode));
    return temporary;
}


// Whether a rename that refuses to replace failed because the file system has no such rename.
bool lacks_no_replace_rename(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Whether a hard link failed because the file system has none (VirtualBox's shared folders answer EPERM).
bool lacks_hard_links(int error)
{
    return error == EPERM || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Gives the temporary file the target's name through a claim beside it (see create_file_exclusive), for a file
// system that can neither rename without replacing nor link. The temporary file is gone afterwards, whatever
// the outcome.
Result<NewFile> name_by_claim(fs::path const& temporary, fs::path const& target)
{
    auto const claim = hidden_path_beside(target, CLAIM_SUFFIX);
    auto outcome = [&]() -> Result<NewFile> {
        UniqueFd claimed(::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!claimed.is_open()) {
            if (errno == EEXIST)
                return NewFile::Taken;
            return fail(os_error_text(errno));
        }
        auto named = [&]() -> Result<NewFile> {
            // Only a writer that holds the claim gets this far, so nobody else names the file between this look
            // and the rename.
            struct stat status {};
            if (::lstat(target.c_str(), &status) == 0)
                return NewFile::Taken;
            if (errno != ENOENT)
                return fail(os_error_text(errno));
            if (::rename(temporary.c_str(), target.c_str()) != 0)
                return fail(os_error_text(errno));
            return NewFile::Created;
        }();
        ::unlink(claim.c_str());
        return named;
    }();
    ::unlink(temporary.c_str());
    return outcome;
}

// Gives the temporary file the target's name unless something has that name. A file system that cannot
// rename without replacing gets a hard link instead, which fails the same way when the name is taken, and one
// that has neither gets a claim.
Result<NewFile> name_without_replacing(fs::path const& temporary, fs::path const& target)
{
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return NewFile::Created;
    int error = errno;
    if (lacks_no_replace_rename(error)) {
        if (::link(temporary.c_str(), target.c_str()) == 0) {
            ::unlink(temporary.c_str());
            return NewFile::Created;
        }
        error = errno;
        if (lacks_hard_links(error))
            return name_by_claim(temporary, target);
    }
    ::unlink(temporary.c_str());
    if (error == EEXIST)
        return NewFile::Taken;
    return fail(os_error_text(error));
}

}

Result<void> write_file_atomic_with(fs::path const& target, std::function<Result<void>(int fd)> const& fill, FileMode mode)
{
    auto temporary = TRY(write_temporary_beside(target, fill, mode));
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int const error = errno;
        ::unlink(temporary.c_str());
        return fail(os_error_text(error));
    }
    TRY(sync_folder_after_naming(target.parent_path()));
    return {};
}

Result<NewFile> create_file_exclusive(fs::path const& target, std::string_view bytes, FileMode mode)
{
    auto temporary = TRY(write_temporary_beside(target, [bytes](int fd) { return write_all(fd, bytes); }, mode));
    auto named = TRY(name_without_replacing(temporary, target));
    if (named == NewFile::Created)
        TRY(sync_folder_after_naming(target.parent_path()));
    return named;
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
