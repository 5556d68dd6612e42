/*
 * Lists one folder for a file picker and turns the result into JSON. The path is first checked and
 * normalized, then each entry is classified, filtered and collected, and the whole list is sorted
 * before it is cut to the limit. A folder that cannot be opened fails the call with a message,
 * while an entry whose kind cannot be read is left out and an unreadable size or time just stays
 * empty.
 */
#include "platform/folder_listing.h"

#include <algorithm>
#include <chrono>

#include "core/files.h"
#include "core/text.h"

namespace zolta::platform {

namespace fs = std::filesystem;

namespace {

// The file clock's epoch is not the Unix one everywhere, so the time is converted to the system
// clock before it is counted in milliseconds.
std::optional<std::int64_t> modified_ms(fs::directory_entry const& entry)
{
    std::error_code error;
    auto written = entry.last_write_time(error);
    if (error)
        return std::nullopt;
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// The error text of a folder that cannot be listed, in the picker's words.
std::string unreadable(fs::path const& folder, std::error_code const& error)
{
    if (error == std::errc::no_such_file_or_directory)
        return fmt::format("Thư mục không tồn tại: {}", quoted_path(folder));
    if (error == std::errc::not_a_directory)
        return fmt::format("Không phải thư mục: {}", quoted_path(folder));
    if (error == std::errc::permission_denied)
        return fmt::format("Không có quyền mở thư mục {}", quoted_path(folder));
    return fmt::format("Không mở được thư mục {}: {}", quoted_path(folder), error.message());
}

}

// The extension is compared as a suffix with its dot, so "tar.gz" can be an extension too. Filters
// that are present but hold no extensions match nothing, unlike an empty filter list.
bool matches_filters(std::string_view name, std::vector<DialogFilter> const& filters)
{
    if (filters.empty())
        return true;
    auto lower_name = ascii_lowercase(name);
    for (auto const& filter : filters) {
        for (auto const& extension : filter.extensions) {
            if (extension == "*")
                return true;
            auto suffix = "." + ascii_lowercase(extension);
            // The name must be longer than the suffix: for "png", "a.PNG" passes, but a file named
            // just ".png" does not.
            if (lower_name.size() > suffix.size() && lower_name.ends_with(suffix))
                return true;
        }
    }
    return false;
}

Result<FolderListing> list_folder(fs::path const& folder, FolderListingOptions const& options)
{
    if (!folder.is_absolute())
        return fail("Đường dẫn phải bắt đầu từ thư mục gốc \"/\": {}", quoted_path(folder));
    // The folder listed must be the folder named, not the part of its path before a NUL byte.
    TRY(check_whole_path(folder.native()));
    // Normalizing works on the text alone, so ".." is resolved before links are followed. A
    // trailing slash survives it: "/a/b/" has no filename and becomes "/a/b" through
    // parent_path(), without which the parent below would be the folder itself. The root has no
    // relative part and stays "/".
    auto normal = folder.lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename())
        normal = normal.parent_path();

    std::error_code error;
    auto status = fs::status(normal, error);
    // A missing folder may show as a file type without an error code, so one is supplied for the
    // message.
    if (error || !fs::exists(status))
        return fail(unreadable(normal, error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
    if (!fs::is_directory(status))
        return fail(unreadable(normal, std::make_error_code(std::errc::not_a_directory)));

    FolderListing listing;
    listing.path = path_text(normal);
    if (normal.has_relative_path())
        listing.parent = path_text(normal.parent_path());

    // Opening can still fail after the checks above, for instance when the folder may be seen but
    // not read.
    fs::directory_iterator entries(normal, error);
    if (error)
        return fail(unreadable(normal, error));
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            return fail(unreadable(normal, error));
        auto const& entry = *entries;
        auto name = lossy_utf8(entry.path().filename().native());
        if (!options.show_hidden && name.starts_with('.'))
            continue;
        // A separate error code keeps one bad entry from failing the whole listing.
        std::error_code kind_error;
        auto kind = entry.status(kind_error);
        if (kind_error)
            continue;
        FolderEntry listed;
        listed.name = std::move(name);
        // Filters do not apply to folders: matches keeps its default of true and size stays empty.
        if (fs::is_directory(kind)) {
            listed.is_folder = true;
        } else if (fs::is_regular_file(kind)) {
            if (options.entries == ListedEntries::FoldersOnly)
                continue;
            listed.matches = matches_filters(listed.name, options.filters);
            if (!listed.matches && !options.keep_unmatched_files)
                continue;
            // A file whose size cannot be read is still listed, without one.
            std::error_code size_error;
            auto size = entry.file_size(size_error);
            if (!size_error)
                listed.size = size;
        } else {
            // Neither folder nor regular file: sockets, pipes and devices end here.
            continue;
        }
        listed.modified_ms = modified_ms(entry);
        listing.entries.push_back(std::move(listed));
    }

    // Names equal but for case fall back to the exact bytes, so the order does not depend on how
    // the file system returns them: "b", "a", "A" becomes "A", "a", "b".
    std::ranges::sort(listing.entries, [](FolderEntry const& a, FolderEntry const& b) {
        if (a.is_folder != b.is_folder)
            return a.is_folder;
        auto a_key = ascii_lowercase(a.name);
        auto b_key = ascii_lowercase(b.name);
        return a_key != b_key ? a_key < b_key : a.name < b.name;
    });
    // Cutting after the sort keeps the first entries in display order: of 100 folders and 6000
    // files, all the folders and 4900 files remain. Exactly 5000 entries do not count as
    // truncated.
    if (listing.entries.size() > MAX_LISTED_ENTRIES) {
        listing.entries.resize(MAX_LISTED_ENTRIES);
        listing.truncated = true;
    }
    return listing;
}

// Absent values are written as null instead of being left out, so every entry carries the same
// keys.
nlohmann::ordered_json to_json(FolderListing const& listing)
{
    auto entries = nlohmann::ordered_json::array();
    for (auto const& entry : listing.entries) {
        entries.push_back(nlohmann::ordered_json {
            { "name", entry.name },
            { "kind", entry.is_folder ? "folder" : "file" },
            { "size", entry.size ? nlohmann::ordered_json(*entry.size) : nlohmann::ordered_json(nullptr) },
            { "modified", entry.modified_ms ? nlohmann::ordered_json(*entry.modified_ms) : nlohmann::ordered_json(nullptr) },
            { "matches", entry.matches },
        });
    }
    return nlohmann::ordered_json {
        { "path", listing.path },
        { "parent", listing.parent ? nlohmann::ordered_json(*listing.parent) : nlohmann::ordered_json(nullptr) },
        { "entries", std::move(entries) },
        { "truncated", listing.truncated },
    };
}

}
