#pragma once

// The release document that the update endpoint answers, and how the application reads it:
//
//   {"version": "0.3.16", "notes": "...", "pub_date": "2025-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://...", "signature": "..."},
//                  "linux-x86_64-folder": {"url": "https://...", "signature": "..."}}}
//
// `version` is a semantic version (a leading "v" is allowed); `notes` and `pub_date` are optional. Each
// platform entry names a package for one operating system, architecture and kind of installation: an
// AppImage file ("-appimage") or a zip archive of the self-contained folder ("-folder"). `signature` is the
// base64 text of the package's minisign signature file. An endpoint with nothing to offer answers 204.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zolta::platform {

// The updater's message when the update server answered with no valid release document; the interface takes it
// as "nothing to update to".
inline constexpr std::string_view NO_RELEASE_MESSAGE = "Could not fetch a valid release JSON from the remote";
// The messages of a check that did not get an answer to read: the server could not be reached, or it answered
// with an HTTP failure. Neither begins like NO_RELEASE_MESSAGE, so the interface reports them as failed checks
// rather than as "up to date".
inline constexpr std::string_view UPDATE_SERVER_UNREACHABLE_MESSAGE = "Could not reach the update server";
inline constexpr std::string_view UPDATE_SERVER_FAILED_MESSAGE = "The update server answered with a failure";

struct SemVer {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    // Dot-separated pre-release identifiers ("beta.2" gives {"beta", "2"}); empty for a release.
    std::vector<std::string> pre_release;
};

// "1.2.3", "v1.2.3", "1.2.3-beta.2+build.5" (build metadata is read and ignored).
std::optional<SemVer> parse_semver(std::string_view text);

// Semantic-version precedence: a pre-release comes before its release; numeric identifiers compare as
// numbers and before alphanumeric ones.
std::strong_ordering compare_semver(SemVer const& left, SemVer const& right);

enum class PackageKind {
    AppImage,
    Folder,
};

// "linux-{arch}-appimage" or "linux-{arch}-folder".
std::string platform_key(std::string_view arch, PackageKind kind);

struct ReleasePackage {
    std::string url;
    // Empty when the document gives none.
    std::string signature;
};

struct ReleaseDocument {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // The package for the platform key that was asked for.
    std::optional<ReleasePackage> package;
};

// Reads a document for one platform key. A document that is not an object, lacks a readable `version` or
// has entries of the wrong types is refused.
Result<ReleaseDocument> read_release_document(std::string_view body, std::string_view platform);

}
