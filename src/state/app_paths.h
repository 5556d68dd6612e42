#pragma once

// Where the application keeps its data and finds its resources. The real values come from the process
// (environment and executable); tests build an AppPaths of their own pointing into temporary folders.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zolta {

// The application identifier; the data folder is named after it.
inline constexpr std::string_view APP_IDENTIFIER = "com.quorvex.app";

struct AppPaths {
    // The application data folder, or why it cannot be named.
    Result<std::filesystem::path> app_data_dir;
    // The running executable, when the system can tell.
    std::optional<std::filesystem::path> executable_path;
    // Folders searched in order for the application's resources.
    std::vector<std::filesystem::path> resource_dirs;

    // The folders of this process: the data folder from the environment, the executable from the system, and
    // the resources beside the executable, then in ../share/zolta.
    static AppPaths for_current_process();

    // The folder that holds the executable, when it is known.
    std::optional<std::filesystem::path> executable_dir() const;

    // The first resource folder in which `relative` exists (a file, a folder or a link to one). A name found in
    // none of them counts as missing.
    std::optional<std::filesystem::path> resolve_resource(std::filesystem::path const& relative) const;
};

// `$XDG_DATA_HOME/com.quorvex.app`, or `~/.local/share/com.quorvex.app` when XDG_DATA_HOME is unset or not an
// absolute path. The older data folders that the settings migration searches sit beside it, in the same parent.
Result<std::filesystem::path> resolve_app_data_dir();

// The path of the running executable, read from /proc/self/exe.
std::optional<std::filesystem::path> current_executable_path();

// The resource folders of an installation whose executable lives in `executable_dir`: that folder itself (a
// build tree, or a flat installation), then `../share/zolta` (an installation under a prefix).
std::vector<std::filesystem::path> resource_dirs_for(std::filesystem::path const& executable_dir);

// True when the file system answers for the path, following links: a file, a folder or a link to one.
bool path_exists(std::filesystem::path const& path);

}
