#pragma once

// Reading browser-extension packages: a CRX file turned into the ZIP archive it carries, a ZIP archive
// unpacked or an extension folder copied into a destination folder under fixed size limits, the folder that
// holds the extension's manifest.json, and what that manifest says (display name, version, permissions,
// whether it reaches every site). Packages come from outside (files the user picks, Chrome Web Store
// downloads), so unpacking never writes outside its destination and never creates a link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zolta::profile_extensions {

inline constexpr std::size_t MAX_ZIP_ENTRIES = 10'000;
// Bytes unpacked from one archive, and bytes of regular files copied from one folder tree.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 314'572'800;

inline constexpr std::string_view MANIFEST_FILE_NAME = "manifest.json";

// The bounds of one unpack or copy. The defaults are the application's; tests pass smaller ones.
struct UnpackLimits {
    std::uint64_t max_entries = MAX_ZIP_ENTRIES;
    std::uint64_t max_bytes = MAX_UNPACKED_BYTES;
};

struct ExtensionManifestSummary {
    // Localised and trimmed; may be empty.
    std::string name;
    std::string version;
    // Named permissions, sorted by byte value, without repeats and without host patterns.
    std::vector<std::string> permissions;
    bool all_sites = false;

    bool operator==(ExtensionManifestSummary const&) const = default;
};

// The ZIP archive inside a CRX package (format 2 or 3), as a view into the same bytes. Headers, keys and
// signatures are skipped, never verified.
Result<std::string_view> crx_to_zip(std::string_view package);

// Unpacks an archive into `destination` (created when missing). Entries that are absolute or climb above the
// destination are skipped; links are written as plain files. Stops at the first failure, leaving what was
// written.
Result<void> unzip_into(std::string_view archive, std::filesystem::path const& destination,
    UnpackLimits const& limits = {});

// Copies an extension folder tree into `destination`, skipping links and special files. `total` counts the
// bytes of regular files across every level of one copy; the caller starts it at 0.
Result<void> copy_dir(std::filesystem::path const& source, std::filesystem::path const& destination,
    std::uint64_t& total, UnpackLimits const& limits = {});

// The folder holding manifest.json: the folder itself, or its only subfolder (a "__MACOSX" folder aside).
std::optional<std::filesystem::path> find_manifest_root(std::filesystem::path const& folder);

// Reads manifest.json in the manifest folder, resolving a "__MSG_name__" display name from `_locales`.
Result<ExtensionManifestSummary> read_manifest(std::filesystem::path const& manifest_folder);

}
