#pragma once

// The rules for the names the store puts into request paths and file names.

#include <string_view>

namespace zolta::store {

inline constexpr std::string_view INVALID_SLUG_MESSAGE = "slug không hợp lệ.";
inline constexpr std::string_view INVALID_VERSION_MESSAGE = "version không hợp lệ.";

// 1 to 64 bytes: an ASCII letter or digit, then ASCII letters, digits, "_" or "-". Such a slug is safe as a
// path segment and as a file name.
bool is_valid_slug(std::string_view slug);

// 1 to 32 bytes of ASCII letters, digits, "+", "-", "." or "_".
bool is_valid_version(std::string_view version);

}
