#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/platform_services.h"

namespace zolta::platform {

// One folder's entries as the page's file picker shows them: names, kinds, sizes and times, never contents.
struct FolderEntry {
    std::string name;
    bool is_folder { false };
    std::optional<std::uint64_t> size;       // files only
    std::optional<std::int64_t> modified_ms; // milliseconds since the Unix epoch
    bool matches { true };                   // false for a file outside the filters (see keep_unmatched_files)
};

struct FolderListing {
    std::string path;
    std::optional<std::string> parent; // none for the root
    std::vector<FolderEntry> entries;  // folders first, then by name without regard to letter case
    bool truncated { false };          // more entries than a listing carries
};

enum class ListedEntries { FoldersOnly, FoldersAndFiles };

struct FolderListingOptions {
    ListedEntries entries { ListedEntries::FoldersAndFiles };
    // Files are listed when their extension is one of any filter's (letter case aside; "*" matches every
    // file); without filters every file is.
    std::vector<DialogFilter> filters;
    // Entries whose name starts with "." are left out unless asked for.
    bool show_hidden { false };
    // Files outside the filters are listed, marked, instead of left out: a save picker hides them but must
    // still ask before one of them is replaced.
    bool keep_unmatched_files { false };
};

inline constexpr std::size_t MAX_LISTED_ENTRIES = 5000;

// Lists an absolute folder (links followed for the kind; special files and broken links left out). The errors
// say which folder could not be read and why.
Result<FolderListing> list_folder(std::filesystem::path const& folder, FolderListingOptions const& options);

// Whether a file name passes the filters as list_folder applies them.
bool matches_filters(std::string_view name, std::vector<DialogFilter> const& filters);

// {path, parent, entries: [{name, kind: "folder"|"file", size, modified, matches}], truncated}
nlohmann::ordered_json to_json(FolderListing const& listing);

}
