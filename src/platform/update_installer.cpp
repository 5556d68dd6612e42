/*
 * Installs a downloaded update over the running version, either as one AppImage file or as a
 * folder unpacked from a zip archive. Both ways write the new content beside the old, flush it to
 * disk and then rename it into place, so a failure while writing leaves the installed files as
 * they were. For a folder, read_entries and check_destination refuse unfit packages before
 * anything is written, and StagingFolder clears up at the end.
 */
#include "platform/update_installer.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace zolta::platform {

namespace {

// Discarding closes the archive without writing anything back, which is all that a package opened
// for reading needs.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Removes a staging folder and what it still holds when the install ends, whichever way.
class StagingFolder {
public:
    // The folder is made inside the install folder, so that the later renames need not cross file
    // systems. mkdtemp replaces the X characters in `pattern` with the name it chose.
    static Result<StagingFolder> create_in(std::filesystem::path const& folder, std::string_view stem)
    {
        auto pattern = (folder / fmt::format(".{}-XXXXXX", stem)).string();
        if (!mkdtemp(pattern.data()))
            return fail("Cannot write into {}: {}", quoted_path(folder), os_error_text(errno));
        return StagingFolder(pattern);
    }

    // Empties the source's path, because the destructor removes whatever path it holds; without
    // this the moved-from object would delete the folder still in use.
    StagingFolder(StagingFolder&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    StagingFolder& operator=(StagingFolder&&) = delete;

    ~StagingFolder()
    {
        if (m_path.empty())
            return;
        // A destructor has no way to report a failed removal, and the overload with an error code
        // keeps it from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    std::filesystem::path const& path() const { return m_path; }

private:
    explicit StagingFolder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }

    std::filesystem::path m_path;
};

// One write may take fewer bytes than offered: if 40 of 100 are written, the loop goes on with the
// other 60. A call interrupted by a signal is tried again.
Result<void> write_all(int fd, std::string_view bytes, std::filesystem::path const& path)
{
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail("Cannot write {}: {}", quoted_path(path), os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

struct PackageEntry {
    zip_uint64_t index { 0 };
    // The relative path, split at "/".
    std::filesystem::path relative;
    bool directory { false };
    bool executable { false };
    zip_uint64_t size { 0 };
};

bool is_safe_component(std::string_view component)
{
    return !component.empty() && component != "." && component != "..";
}

// The archive's entries, checked: relative paths without "." or ".." steps, only files and folders.
Result<std::vector<PackageEntry>> read_entries(zip_t* archive, FolderPackageLimits const& limits)
{
    auto count = zip_get_num_entries(archive, 0);
    if (count < 0)
        return fail("The update package cannot be read");
    if (static_cast<std::uint64_t>(count) > limits.max_entries)
        return fail("The update package holds more than {} entries", limits.max_entries);

    std::vector<PackageEntry> entries;
    std::set<std::string> names;
    // Adds up the sizes the archive declares, which refuses an oversized package early.
    // unpack_entry counts the real bytes again, as a declared size may be missing or untrue.
    std::uint64_t total = 0;
    bool has_program = false;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            return fail("The update package cannot be read");
        std::string_view name(stat.name);
        auto const refused = [&] { return fail("The update package holds an entry that may not be installed: {}", name); };
        PackageEntry entry;
        entry.index = index;
        entry.directory = name.ends_with('/');
        std::string_view path = entry.directory ? name.substr(0, name.size() - 1) : name;
        if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos)
            return refused();
        // Walks the path step by step: "lib/a.so" gives "lib", then "a.so". An empty step, as in
        // "lib//a.so", is refused along with "." and "..".
        for (std::string_view rest = path; !rest.empty();) {
            auto slash = rest.find('/');
            auto component = rest.substr(0, slash);
            if (!is_safe_component(component))
                return refused();
            entry.relative /= std::string(component);
            rest = slash == std::string_view::npos ? std::string_view {} : rest.substr(slash + 1);
            // Catches a slash left at the end after one was stripped: "lib//" arrives here as
            // "lib/", and the loop would otherwise stop and accept it as "lib".
            if (slash != std::string_view::npos && rest.empty())
                return refused();
        }

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
            return fail("The update package cannot be read");
        // Archives made on Unix keep the file mode in the upper 16 bits. Mode 0100755 is a regular
        // file with executable bits; a symbolic link or device is refused, and a type of 0 means
        // none was recorded.
        if (system == ZIP_OPSYS_UNIX) {
            auto mode = static_cast<mode_t>(attributes >> 16);
            auto type = mode & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR)
                return refused();
            // The mode may mark a folder whose name lacks the trailing slash.
            if (type == S_IFDIR)
                entry.directory = true;
            entry.executable = (mode & 0111) != 0;
        }
        if (!entry.directory) {
            entry.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
            total += entry.size;
            if (total > limits.max_bytes)
                return fail("The update package unpacks to more than {} bytes", limits.max_bytes);
            // Only a file counts as the program; a folder of that name leaves the package refused.
            if (entry.relative == FOLDER_PACKAGE_PROGRAM)
                has_program = true;
        }
        // Compared without the trailing slash, so a file "a" and a folder "a/" clash as well. Must
        // come before the entry is moved into the list.
        if (!names.insert(entry.relative.string()).second)
            return fail("The update package holds {} twice", entry.relative.string());
        entries.push_back(std::move(entry));
    }
    if (!has_program)
        return fail("The update package holds no {}", FOLDER_PACKAGE_PROGRAM);
    return entries;
}

// `unpacked` runs on across all entries of one install, so the byte limit holds for the package as
// a whole and not for each file.
Result<void> unpack_entry(zip_t* archive, PackageEntry const& entry, std::filesystem::path const& target,
    std::uint64_t& unpacked, FolderPackageLimits const& limits)
{
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, entry.index, 0));
    if (!file)
        return fail("The update package cannot be read: {}", entry.relative.string());
    // O_EXCL makes an existing target an error, so nothing already in the staging folder is
    // overwritten or followed as a link.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        entry.executable ? 0755 : 0644));
    if (!out.is_open())
        return fail("Cannot write {}: {}", quoted_path(target), os_error_text(errno));
    std::string buffer(1 << 16, '\0');
    while (true) {
        auto read = zip_fread(file.get(), buffer.data(), buffer.size());
        if (read < 0)
            return fail("The update package cannot be read: {}", entry.relative.string());
        if (read == 0)
            break;
        unpacked += static_cast<std::uint64_t>(read);
        // Tested before the chunk is written, so the staged files do not grow past the limit.
        if (unpacked > limits.max_bytes)
            return fail("The update package unpacks to more than {} bytes", limits.max_bytes);
        TRY(write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(read)), target));
    }
    // The umask may have taken the executable bits away; the archive's say counts.
    if (::fchmod(out.get(), entry.executable ? 0755 : 0644) != 0 || ::fsync(out.get()) != 0)
        return fail("Cannot write {}: {}", quoted_path(target), os_error_text(errno));
    return {};
}

// A file of the package may not land where a folder stands, nor below a file.
Result<void> check_destination(std::filesystem::path const& folder, std::filesystem::path const& relative)
{
    std::error_code error;
    auto destination = folder;
    for (auto step = relative.begin(); step != relative.end(); ++step) {
        destination /= *step;
        // Looks at a link itself, not at its target. A link in the middle of the path is thus no
        // folder and is refused, while one at the last step is allowed, since the rename replaces
        // the link.
        auto status = std::filesystem::symlink_status(destination, error);
        // Nothing can stand below a step that does not exist, so the rest of the path needs no
        // check.
        if (!std::filesystem::exists(status))
            return {};
        bool last = std::next(step) == relative.end();
        if (!last && status.type() != std::filesystem::file_type::directory)
            return fail("Cannot install {}: {} is not a folder", relative.string(), quoted_path(destination));
        if (last && status.type() == std::filesystem::file_type::directory)
            return fail("Cannot install {}: a folder stands at {}", relative.string(), quoted_path(destination));
    }
    return {};
}

}

// The temporary file lies in the same folder, which lets rename swap it in as one step: the path
// leads to either the old program or the complete new one.
Result<void> replace_appimage(std::filesystem::path const& appimage, std::filesystem::path const& package)
{
    auto folder = appimage.parent_path();
    auto pattern = (folder / fmt::format(".{}.update-XXXXXX", appimage.filename().string())).string();
    UniqueFd out(::mkstemp(pattern.data()));
    if (!out.is_open())
        return fail("Cannot write beside {}: {}", quoted_path(appimage), os_error_text(errno));
    std::filesystem::path temporary(pattern);
    // Gathers every failure after the file was created into one result, so the temporary file is
    // removed in a single place.
    auto written = [&]() -> Result<void> {
        std::ifstream input(package, std::ios::binary);
        if (!input)
            return fail("Cannot read the downloaded update {}", quoted_path(package));
        std::string buffer(1 << 16, '\0');
        // The last read usually comes up short and ends the loop, yet gcount still tells how many
        // bytes arrived, so they are written before the state is tested again.
        while (input) {
            input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            TRY(write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(input.gcount())),
                temporary));
        }
        // Reaching the end also sets the fail state, so only bad() tells a real read error from a
        // normal finish.
        if (input.bad())
            return fail("Cannot read the downloaded update {}", quoted_path(package));
        // mkstemp creates the file for its owner alone and not executable, so the mode is set
        // here. The flush comes before the rename, so that the name does not lead to content not
        // yet on disk.
        if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0)
            return fail("Cannot write {}: {}", quoted_path(temporary), os_error_text(errno));
        out.reset();
        if (::rename(temporary.c_str(), appimage.c_str()) != 0)
            return fail("Cannot replace {}: {}", quoted_path(appimage), os_error_text(errno));
        return {};
    }();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    (void)sync_directory(folder);
    return {};
}

// Runs in three stages: check all entries, unpack them into staging, then rename the files into
// place. Installed files that the package does not name are left alone.
Result<void> replace_folder(std::filesystem::path const& folder, std::filesystem::path const& package,
    FolderPackageLimits const& limits)
{
    int error_code = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(package.c_str(), ZIP_RDONLY, &error_code));
    if (!archive)
        return fail("The update package is not a zip archive");
    auto entries = TRY(read_entries(archive.get(), limits));
    // All destinations are checked before staging begins, so a conflict in the last entry still
    // leaves the folder untouched.
    for (auto const& entry : entries) {
        if (!entry.directory)
            TRY(check_destination(folder, entry.relative));
    }

    // Everything is unpacked beside the installed files first; nothing is replaced until all of it is there.
    auto staging = TRY(StagingFolder::create_in(folder, "zolta-update"));
    std::uint64_t unpacked = 0;
    // Points into `entries`, which must not change from here on.
    std::vector<PackageEntry const*> files;
    for (auto const& entry : entries) {
        auto target = staging.path() / entry.relative;
        std::error_code error;
        std::filesystem::create_directories(entry.directory ? target : target.parent_path(), error);
        if (error)
            return fail("Cannot write into {}: {}", quoted_path(staging.path()), error.message());
        // Folders are made in staging only. In the install folder just the parents of moved files
        // are created, so an empty folder in the package does not appear there.
        if (entry.directory)
            continue;
        TRY(unpack_entry(archive.get(), entry, target, unpacked, limits));
        files.push_back(&entry);
    }

    // The program goes last, so that an install cut short still starts the version whose files it finds.
    std::ranges::stable_partition(files, [](PackageEntry const* entry) { return entry->relative != FOLDER_PACKAGE_PROGRAM; });
    std::size_t moved = 0;
    for (auto const* entry : files) {
        auto destination = folder / entry->relative;
        std::error_code error;
        std::filesystem::create_directories(destination.parent_path(), error);
        // The rename is tried only if the parent folder could be made; either failure ends up in
        // `error` for the one report below.
        if (!error && ::rename((staging.path() / entry->relative).c_str(), destination.c_str()) != 0)
            error = std::error_code(errno, std::generic_category());
        if (error) {
            // Files already moved are not put back, so the message gives the extent: a failure at
            // the fourth of ten files reports 3 of 10.
            return fail("The update was only partly installed ({} of {} files): cannot replace {}: {}", moved,
                files.size(), quoted_path(destination), error.message());
        }
        ++moved;
    }
    (void)sync_directory(folder);
    return {};
}

}
