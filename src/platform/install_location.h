#pragma once

// How this copy of Zolta was installed, which decides how it updates itself:
// - an AppImage (the AppImage runtime names its file in APPIMAGE and its mounted folder in APPDIR, and the
//   running program lies in that folder): the file is replaced. The folder check matters: a program started
//   from inside another AppImage inherits that one's variables;
// - a self-contained folder (the executable with its sibling programs in worker-bin/ beside it, as the
//   release archive unpacks): the folder's files are replaced;
// - an install owned by the system's package manager (an executable under /usr, outside /usr/local): updates
//   come through the package manager, and Zolta replaces nothing itself;
// - anything else (an executable copied on its own, say): Zolta cannot tell what to replace.

#include <filesystem>
#include <optional>
#include <string>

namespace zolta::platform {

enum class InstallKind {
    AppImage,
    Folder,
    PackageManager,
    Unknown,
};

struct InstallLocation {
    InstallKind kind { InstallKind::Unknown };
    // The AppImage file, the self-contained folder, or the executable for the other kinds.
    std::filesystem::path path;
    // What runs the new version after an install: the AppImage file, or the executable in the folder.
    std::filesystem::path program;
};

struct AppImageVariables {
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
};

// `executable` is the running program's real path.
InstallLocation detect_install_location(std::filesystem::path const& executable, AppImageVariables const& variables);

// The location of the running program.
InstallLocation current_install_location();

// Why an install of this kind cannot be updated by Zolta itself; nothing for the kinds it can update.
std::optional<std::string> self_update_refusal(InstallKind kind);

}
