#pragma once

// The folders that flows may read and write beyond the worker's defaults, and the rule that decides which
// folders may be granted at all. A grant hands a whole folder to the worker, so the rule refuses every folder
// whose exposure would hand over the user's secrets: the file-system root, the home folder and its ancestors,
// credential folders, hidden and application-data folders under the home folder, system folders, and the
// application's own data folder. The same rule guards the output folder, which the web interface and the
// REST library route can read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zolta {

class WorkerState;

// The text form of a path, invalid UTF-8 replaced by U+FFFD: what is shown, stored or handed to the opener.
std::string display_path(std::filesystem::path const& path);

// The form in which folders are compared: the path's text with "\" read as "/", trailing "/" removed and the
// whole lower-cased, so that "/Users/Ann/" and "/users/ann" are the same folder. The root's form is empty.
std::string folder_compare_key(std::filesystem::path const& path);

// True when `a` is `b` or lies below it, by their comparison forms. Every absolute path lies below the root.
bool is_same_or_inside(std::filesystem::path const& a, std::filesystem::path const& b);

// The user's home folder, canonical. Fails with the message the grant commands show.
Result<std::filesystem::path> canonical_home_folder();

// The folder of the settings file and the application data folder, each canonical; one that cannot be
// canonicalised is left out.
std::vector<std::filesystem::path> own_data_folders(WorkerState const& state);

// Why a canonical folder may not be granted, or nothing when it may.
std::optional<std::string> folder_grant_rejection(std::filesystem::path const& folder,
    std::filesystem::path const& home, std::vector<std::filesystem::path> const& own_data_folders);

// Grants one folder (given as the user picked it) and saves the settings. Answers every granted folder. A folder
// on one of the kernel's file systems is refused with the reason, as the grant rule's folders are.
Result<std::vector<std::string>> add_allowed_folder(WorkerState& state, std::string_view path);

// Drops the grants whose text is exactly `path` and saves the settings. Answers every granted folder.
Result<std::vector<std::string>> remove_allowed_folder(WorkerState& state, std::string_view path);

// The folders named by a worker "path_not_allowed" error text; empty for any other text.
std::vector<std::string> blocked_folders_of(std::string_view error_text);

namespace helpers {

// Refuses a folder proposed as the output folder when it is not absolute, when it lies on one of the kernel's file
// systems, or when the grant rule refuses it.
// The default output folder and everything inside it are always accepted: the application keeps its own
// outputs there. The folder need not exist yet.
Result<void> check_output_folder(WorkerState const& state, std::filesystem::path const& folder);

}

}
