#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zolta {

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD, the way the Unicode
// standard recommends. The result is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// True for the Unicode White_Space characters.
bool is_unicode_whitespace(char32_t code_point);

// Trims Unicode white space from both ends (or one end) of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// The text shown, stored or handed on for a path: its bytes as lossy UTF-8.
std::string path_text(std::filesystem::path const& path);

// A path as it stands in a message: between double quotes, with quotes and backslashes escaped.
std::string quoted_path(std::filesystem::path const& path);
std::string quoted_text(std::string_view text);

// ASCII-only case helpers, for protocol tokens where locale rules would be wrong.
std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Decodes the next code point of valid UTF-8 text at `index` and advances it.
char32_t next_code_point(std::string_view text, std::size_t& index);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

}
