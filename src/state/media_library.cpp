#include "state/media_library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "json/record_codec.h"
#include "state/folder_grants.h"
#include "state/library_media_types.h"
#include "state/sanitize.h"
#include "state/worker_state.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::LibraryItem)

namespace zolta {

namespace fs = std::filesystem;

namespace {

// A folder's identity on disk, whatever path or link led to it.
struct FolderId {
    dev_t device;
    ino_t inode;
    auto operator<=>(FolderId const&) const = default;
};

// Walks every regular file below `folder`, depth first in the order the directory lists its entries, following
// links; each folder is entered once, so a link that leads back up the tree cannot loop. A folder's entries are
// looked at relative to the open folder (fstatat), which saves resolving the whole path again for each of
// them. `enter(context, name)` makes a subfolder's context from its parent's; `on_file(folder, context, name,
// info)` sees each file.
template<typename Context, typename Enter, typename OnFile>
Result<void> walk_folder(fs::path const& folder, Context const& context, std::set<FolderId>& visited,
    Enter const& enter, OnFile const& on_file)
{
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) {
        int const error = errno;
        return fail("Cannot read dir {}: {}", quoted_path(folder), os_error_text(error));
    }
    int const folder_fd = ::dirfd(listing.get());
    while (true) {
        errno = 0;
        dirent const* entry = ::readdir(listing.get());
        if (!entry) {
            int const error = errno;
            if (error != 0)
                return fail("Cannot read entry in {}: {}", quoted_path(folder), os_error_text(error));
            return {};
        }
        std::string_view const name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Links are followed, as a user who links a folder into the library expects; a link to a missing
        // target is neither a folder nor a file and is passed over.
        struct stat info { };
        if (::fstatat(folder_fd, entry->d_name, &info, 0) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (visited.insert(FolderId { info.st_dev, info.st_ino }).second)
                TRY(walk_folder(folder / name, enter(context, name), visited, enter, on_file));
        } else if (S_ISREG(info.st_mode)) {
            on_file(folder, context, name, info);
        }
    }
}

// The walk from `root`, or nothing for a root that does not exist.
template<typename Context, typename Enter, typename OnFile>
Result<void> walk_from(fs::path const& root, Context const& context, Enter const& enter, OnFile const& on_file)
{
    struct stat info { };
    if (::stat(root.c_str(), &info) != 0)
        return {};
    std::set<FolderId> visited { FolderId { info.st_dev, info.st_ino } };
    return walk_folder(root, context, visited, enter, on_file);
}

// The names of a path, without the empty name of a trailing "/" and without "." references, so that
// "/out/" and "/out/./" strip the same prefix as "/out".
std::vector<fs::path> path_elements(fs::path const& path)
{
    std::vector<fs::path> elements;
    for (auto const& element : path) {
        if (!element.empty() && element != ".")
            elements.push_back(element);
    }
    return elements;
}

void append_percent_encoded(std::string& out, std::string_view name)
{
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    for (char character : name) {
        auto const byte = static_cast<unsigned char>(character);
        bool const unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(character);
        } else {
            out.push_back('%');
            out.push_back(HEX_DIGITS[byte >> 4]);
            out.push_back(HEX_DIGITS[byte & 0x0F]);
        }
    }
}

std::string valid_name_or(fs::path const& name, std::string_view fallback)
{
    std::string const& text = name.native();
    if (text.empty() || !is_valid_utf8(text))
        return std::string(fallback);
    return text;
}

void log_line(std::string const& line)
{
    std::string const with_newline = line + '\n';
    std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
    std::fflush(stderr);
}

}

namespace helpers {

Result<void> walk_files(fs::path const& folder, std::vector<fs::path>& files)
{
    struct NoContext { };
    return walk_from(
        folder, NoContext {}, [](NoContext, std::string_view) { return NoContext {}; },
        [&files](fs::path const& parent, NoContext, std::string_view name, struct stat const&) {
            files.push_back(parent / name);
        });
}

std::optional<std::string> library_url_for(fs::path const& library_root, fs::path const& file)
{
    auto const root_elements = path_elements(library_root);
    auto const file_elements = path_elements(file);
    if (root_elements.size() >= file_elements.size()
        || !std::equal(root_elements.begin(), root_elements.end(), file_elements.begin()))
        return std::nullopt;

    std::string url = "/library";
    for (auto element = file_elements.begin() + static_cast<std::ptrdiff_t>(root_elements.size());
         element != file_elements.end(); ++element) {
        std::string const& name = element->native();
        bool const plain_name = name != ".." && name.find('/') == std::string::npos;
        if (!plain_name || !is_valid_utf8(name))
            return std::nullopt;
        url.push_back('/');
        append_percent_encoded(url, name);
    }
    return url;
}

}

void allow_library_in_asset_scope(WorkerState const& state, AssetScopeGrant const& grant, fs::path const& folder)
{
    // The asset protocol would serve every file below the folder to the web interface, so the folder must pass
    // the same rule as a newly chosen output folder, even when it came from an edited settings file.
    if (auto refused = helpers::check_output_folder(state, folder); !refused) {
        log_line(fmt::format("[library] cannot allow {} in asset scope: {}", quoted_path(folder), refused.error()));
        return;
    }
    if (auto granted = grant(folder); !granted)
        log_line(fmt::format("[library] cannot allow {} in asset scope: {}", quoted_path(folder), granted.error()));
}

Result<ProfileSettings> set_output_dir(WorkerState& state, AssetScopeGrant const& grant,
    std::optional<std::string> output_dir)
{
    auto settings = TRY(state.save_output_dir(helpers::sanitize_optional_text(std::move(output_dir))));
    allow_library_in_asset_scope(state, grant, state.library_root_dir());
    return settings;
}

Result<std::vector<LibraryItem>> list_library_items(WorkerState& state)
{
    fs::path const root = state.library_root_dir();
    // What the files of one folder share: the folder's address below the library root ("/library/..." with
    // each name percent-encoded, nothing once a name on the way is not valid UTF-8, as library_url_for has it)
    // and the folder's own name. Worked out once per folder rather than once per file: a library holds
    // hundreds of files per folder.
    struct Folder {
        std::optional<std::string> url;
        std::string date_folder;
    };
    auto enter = [](Folder const& parent, std::string_view name) {
        Folder folder;
        if (parent.url && is_valid_utf8(name)) {
            folder.url = *parent.url + '/';
            append_percent_encoded(*folder.url, name);
        }
        folder.date_folder = valid_name_or(fs::path(name), "");
        return folder;
    };
    // The root's name as a file directly in it sees it (a trailing "/" of the setting does not count).
    Folder const top { .url = std::string("/library"),
        .date_folder = valid_name_or((root / "file").parent_path().filename(), "") };

    std::vector<LibraryItem> items;
    TRY(walk_from(root, top, enter,
        [&items](fs::path const& folder, Folder const& context, std::string_view name, struct stat const& info) {
            auto media_type = helpers::classify_media(fs::path(name));
            if (!media_type || !context.url || !is_valid_utf8(name))
                return;
            std::string url = *context.url + '/';
            append_percent_encoded(url, name);
            items.push_back(LibraryItem {
                .path = display_path(folder / name),
                .file_name = valid_name_or(fs::path(name), "unknown"),
                .media_type = std::string(*media_type),
                .url = std::move(url),
                .modified_unix = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec),
                .date_folder = context.date_folder,
            });
        }));
    std::ranges::stable_sort(items, std::ranges::greater {}, &LibraryItem::modified_unix);
    return items;
}

Result<bool> open_output_file(std::string_view path, PathOpener const& opener)
{
    std::string_view const trimmed = trim(path);
    if (trimmed.empty())
        return fail("Đường dẫn rỗng");

    std::error_code error;
    auto const canonical = fs::canonical(fs::path(trimmed), error);
    if (error)
        return fail("Không đọc được file: {}", os_error_text(error.value()));
    struct stat info { };
    if (::stat(canonical.c_str(), &info) != 0)
        return fail("Không đọc được file: {}", os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return fail("Không phải file (thư mục hoặc bundle) — dùng \"Mở thư mục chứa\".");

    auto const extension = lowered_extension(canonical);
    if (!extension)
        return fail("File không có phần mở rộng — không mở. Dùng \"Mở thư mục chứa\".");
    if (!is_openable_document_extension(*extension))
        return fail("Không mở file .{} — chỉ mở được tài liệu để xem. Dùng \"Mở thư mục chứa\".", *extension);
    // A document with an execute bit may be run instead of shown by some default handlers.
    if ((info.st_mode & 0111) != 0)
        return fail("File này có quyền thực thi — không mở. Dùng \"Mở thư mục chứa\".");

    if (auto opened = opener(display_path(canonical)); !opened)
        return fail("Không mở được file: {}", opened.error());
    return true;
}

Result<fs::path> resolve_requested_save_dir(WorkerState& state, std::optional<std::string> const& requested)
{
    if (requested && !is_blank(*requested)) {
        fs::path folder(*requested);
        if (auto made = make_directories(folder); !made)
            return fail("Cannot create save dir {}: {}", *requested, made.error());
        return folder;
    }
    return fs::path(TRY(state.effective_output_dir()));
}

}
