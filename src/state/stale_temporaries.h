#pragma once

// Temporary files that a save leaves behind when the process is killed after creating the file and before
// renaming it into place. Nothing ever reads them, and every later save picks a new random name, so they would
// pile up with every crash. Start-up removes them before anything writes, and only under the names that the
// application's own writers give them.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zolta::state {

// True for a name that one of the application's atomic writers gives its temporary files:
// ".{file}.tmp-{12 URL-safe base64 characters}" (the shared writer, core/files.h), "flow-trust.json.tmp-{12
// such characters}" (the trust file) and "store-installed.json.tmp" (the store manifest).
bool is_stale_temporary_name(std::string_view name);

// Removes the files (and links) with such names directly inside `folder`, never a folder; answers how many went.
// A folder that is missing or cannot be read removes nothing.
std::size_t remove_stale_temporaries(std::filesystem::path const& folder);

// The start-up clean-up: the application data folder (settings, trust file, manifest, secrets), the flows
// folder and every store flow's folder in the edit history. Answers how many files went.
std::size_t remove_stale_temporaries_of_app(std::filesystem::path const& app_data_dir,
    std::filesystem::path const& user_flows_dir);

}
