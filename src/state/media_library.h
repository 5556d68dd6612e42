#pragma once

// The output folder and the media library built on it. Runs write their images, videos and documents into
// the output folder; the web interface lists them, shows them through its asset protocol and opens one with
// the desktop's default program; the REST API serves them under "/library/".
//
// The desktop parts (the opener and the asset protocol's scope) belong to the shell, which hands them in as
// plain functions, so this code stays free of the toolkit and tests can record the calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"
#include "state/profile_settings.h"

namespace zolta {

class WorkerState;

// One file of the media library.
struct LibraryItem {
    // The absolute path, as text.
    std::string path;
    // "unknown" when the name is not valid UTF-8.
    std::string file_name;
    // "image", "video" or "file".
    std::string media_type;
    // "/library/" and the percent-encoded path below the library root: the REST API's address of the file.
    std::string url;
    // Whole seconds since the Unix epoch; 0 when unknown.
    std::int64_t modified_unix = 0;
    // The name of the folder that holds the file (the root's own name for a file directly in it).
    std::string date_folder;

    static constexpr std::string_view json_name = "LibraryItem";
    static constexpr auto json_fields()
    {
        using R = LibraryItem;
        return json::fields(json::required("path", &R::path),
            json::required("fileName", &R::file_name),
            json::required("mediaType", &R::media_type),
            json::required("url", &R::url),
            json::required("modifiedUnix", &R::modified_unix),
            json::required("dateFolder", &R::date_folder));
    }
    bool operator==(LibraryItem const&) const = default;
};

// Opens a file, given as its path text, with the desktop's default program.
using PathOpener = std::function<Result<void>(std::string const& path)>;

// Lets the web interface's asset protocol read a folder and everything below it.
using AssetScopeGrant = std::function<Result<void>(std::filesystem::path const& folder)>;

// Grants the library folder to the asset protocol. Failures, and a folder that the output-folder rule refuses
// (a folder set by hand in the settings file, for instance), are logged to standard error, never returned.
void allow_library_in_asset_scope(WorkerState const& state, AssetScopeGrant const& grant,
    std::filesystem::path const& folder);

// Changes the output folder (the default one for an absent or blank request), saves it and grants the new
// library root to the asset protocol.
Result<ProfileSettings> set_output_dir(WorkerState& state, AssetScopeGrant const& grant,
    std::optional<std::string> output_dir);

// Every listed file below the library root, newest first (equal times keep the walk order).
Result<std::vector<LibraryItem>> list_library_items(WorkerState& state);

// Opens one document with its default program after checking that it is a plain, non-executable file of a
// document kind. Answers true.
Result<bool> open_output_file(std::string_view path, PathOpener const& opener);

// The folder a run saves into: the requested one, created with its parents, or the output folder.
Result<std::filesystem::path> resolve_requested_save_dir(WorkerState& state,
    std::optional<std::string> const& requested);

namespace helpers {

// Appends every regular file below `folder`, depth first, following links; a missing folder adds nothing.
// Each folder is walked once, so a link that leads back up the tree cannot loop.
Result<void> walk_files(std::filesystem::path const& folder, std::vector<std::filesystem::path>& files);

// "/library/" and the file's path below `library_root`, each name percent-encoded; nothing when the file is
// not below the root or a name is not valid UTF-8.
std::optional<std::string> library_url_for(std::filesystem::path const& library_root,
    std::filesystem::path const& file);

}

}

ZOLTA_JSON_DECLARE_RECORD(zolta::LibraryItem)
