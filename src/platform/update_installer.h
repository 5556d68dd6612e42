#pragma once

// Putting a verified update package in place of the installed program. Both ways write the new files beside
// the old ones first and then rename them over, so that a failure while writing leaves the installed version
// as it was, and the running program (whose files stay open under their old names) keeps working until it
// restarts.

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace zolta::platform {

// An AppImage package: the new AppImage file.
Result<void> replace_appimage(std::filesystem::path const& appimage, std::filesystem::path const& package);

// The bounds of a folder package; the defaults are the application's, tests pass smaller ones.
struct FolderPackageLimits {
    std::uint64_t max_entries = 100'000;
    std::uint64_t max_bytes = 4ull << 30;
};

inline constexpr std::string_view FOLDER_PACKAGE_PROGRAM = "quorvex-app";

// A folder package: a zip archive of the self-contained folder, with the program "quorvex-app" at its top.
// Every file of the archive replaces the file of the same relative path in `folder` (files the archive does
// not hold are left alone); the archive's executable bits are kept. An archive with an absolute path, a ".."
// step, a link or a special file, or without the program, is refused before anything is written.
Result<void> replace_folder(std::filesystem::path const& folder, std::filesystem::path const& package,
    FolderPackageLimits const& limits = {});

}
