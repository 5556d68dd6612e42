#pragma once

// Extension previews: a package the user picked (a CRX file, a ZIP archive, an extension folder) or a Chrome
// Web Store download is unpacked into a fresh staging folder named by a preview token and described to the
// user as an ExtensionPreview; installing it later moves the staged folder into the profile. Every preview
// clears the whole staging area first, so only the latest one can be installed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "profiles/extension_preview.h"

namespace zolta {
class WorkerState;
}

namespace zolta::profile_extensions {

// The largest package file or store download taken (100 MiB).
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 104'857'600;

inline constexpr std::string_view CHROME_WEB_STORE_DOWNLOAD_PATH = "/service/update2/crx";
inline constexpr std::string_view DEFAULT_CHROME_WEB_STORE_DOWNLOAD_BASE = "https://clients2.google.com";
// Replaces the download endpoint's scheme, host and port when set, so tests can serve packages from loopback.
// Only builds made with ZOLTA_TEST_HOOKS read it, and only when the variable ZOLTA_TEST_HOOKS is "1" too.
inline constexpr std::string_view CHROME_WEB_STORE_BASE_URL_VARIABLE = "ZOLTA_CWS_BASE_URL";
inline constexpr std::chrono::seconds STORE_DOWNLOAD_TIMEOUT { 120 };

inline constexpr std::string_view SOURCE_FILE = "file";
inline constexpr std::string_view SOURCE_STORE = "store";

// Held while a preview or an install changes the staging area, so that a preview clearing it never pulls a
// folder from under another command's feet.
[[nodiscard]] std::unique_lock<std::mutex> lock_staging_area();

// 16 lowercase hexadecimal digits of a random 64-bit number.
std::string new_token();

// "file-" and the first 6 bytes of a SHA-256 digest (given as hexadecimal) in lowercase hexadecimal.
std::string file_extension_key(std::string_view sha256_hex_digest);

// The 32-letter Chrome Web Store id ("a" to "p") in a bare id, a store detail-page link or a link carrying the
// id in its query; nothing for any other text.
std::optional<std::string> parse_store_id(std::string_view text);

// The download endpoint's address for one store id, with the base address of CHROME_WEB_STORE_BASE_URL_VARIABLE
// when a test build is told to use it.
std::string chrome_web_store_download_url(std::string_view store_id);

// Describes the package staged under `token`; removes the staging folder when that fails.
Result<ExtensionPreview> finish_preview(WorkerState const& state, std::string const& token, std::string const& key,
    std::string_view source, std::optional<std::string> const& store_id, std::optional<std::string> const& file_name,
    std::string_view profile_id);

// The `extension_preview_file` command: stages a CRX or ZIP file or an extension folder for the profile.
Result<ExtensionPreview> extension_preview_file(WorkerState const& state, std::string_view profile_id,
    std::string_view path);

// The `extension_preview_store` command: downloads the extension from the Chrome Web Store and stages it.
Result<ExtensionPreview> extension_preview_store(WorkerState const& state, std::string_view profile_id,
    std::string_view url);

}
