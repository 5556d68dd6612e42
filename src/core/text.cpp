/*
 * Validates, repairs, decodes and encodes UTF-8, with trimming, quoting and ASCII case folding
 * beside it. One validator serves both lossy_utf8 and is_valid_utf8, so the two agree on what is
 * well formed. The decoder behind the trim functions does not validate; it only keeps from reading
 * past the end. Trimming returns views into the caller's text, which must outlive them.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zolta {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `index`, or 0 together with the length of the maximal
// invalid prefix in `invalid_length`.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t index, std::size_t& invalid_length)
{
    auto byte_at = [&](std::size_t offset) -> unsigned {
        // Plain char may be signed, so without this cast a byte such as 0xE2 would turn into a
        // huge unsigned value and fail every range test.
        return static_cast<unsigned char>(bytes[index + offset]);
    };
    unsigned lead = byte_at(0);
    // Starts at 1 so that a caller skipping invalid_length bytes always moves forward, even when
    // the lead byte itself is bad.
    invalid_length = 1;
    if (lead < 0x80)
        return 1;

    std::size_t needed = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        // Only the second byte has a narrowed range: after 0xE0 anything below 0xA0 would be
        // overlong, and after 0xED anything above 0x9F would be a surrogate.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }

    for (std::size_t offset = 1; offset <= needed; ++offset) {
        if (index + offset >= bytes.size())
            return 0;
        unsigned byte = byte_at(offset);
        unsigned lower_bound = offset == 1 ? low : 0x80;
        unsigned upper_bound = offset == 1 ? high : 0xBF;
        if (byte < lower_bound || byte > upper_bound)
            return 0;
        // Counts the bytes accepted so far. For E2 82 41 it reaches 2 before 41 is refused, so
        // lossy_utf8 writes one replacement character and resumes at 41.
        invalid_length = offset + 1;
    }
    return needed + 1;
}

}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    // Only a first guess: one invalid byte grows to the three bytes of the replacement character.
    out.reserve(bytes.size());
    std::size_t index = 0;
    while (index < bytes.size()) {
        std::size_t invalid_length = 0;
        std::size_t length = valid_sequence_length(bytes, index, invalid_length);
        if (length == 0) {
            out.append(REPLACEMENT_CHARACTER);
            index += invalid_length;
            continue;
        }
        out.append(bytes.substr(index, length));
        index += length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t index = 0;
    while (index < bytes.size()) {
        // Runs of ASCII, the bulk of most texts, are passed eight bytes at a time.
        if (index + sizeof(std::uint64_t) <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + index, sizeof word);
            // The mask picks the top bit of each of the eight bytes, so zero means all are ASCII,
            // whatever the byte order. memcpy allows the load at any alignment.
            if ((word & 0x8080808080808080ULL) == 0) {
                index += sizeof word;
                continue;
            }
        }
        std::size_t invalid_length = 0;
        std::size_t length = valid_sequence_length(bytes, index, invalid_length);
        if (length == 0)
            return false;
        index += length;
    }
    return true;
}

bool is_unicode_whitespace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

char32_t next_code_point(std::string_view text, std::size_t& index)
{
    auto byte = [&](std::size_t offset) -> char32_t {
        // Bytes past the end read as 0, so a sequence cut short still decodes to some value
        // without an out-of-range read.
        return index + offset < text.size() ? static_cast<unsigned char>(text[index + offset]) : 0;
    };
    char32_t lead = byte(0);
    char32_t code_point;
    std::size_t length;
    if (lead < 0x80) {
        code_point = lead;
        length = 1;
    } else if (lead < 0xE0) {
        code_point = ((lead & 0x1F) << 6) | (byte(1) & 0x3F);
        length = 2;
    } else if (lead < 0xF0) {
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
        code_point = ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        length = 3;
    } else {
        code_point = ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        length = 4;
    }
    // The clamp keeps index within the text after a truncated sequence. At the end index no longer
    // moves and 0 is returned, so loops must test index against the size themselves.
    index = std::min(index + length, text.size());
    return code_point;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: the upper bits, 3, go into the lead byte and the low six, 0x29,
        // into the continuation byte.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string_view trim_start(std::string_view text)
{
    std::size_t index = 0;
    while (index < text.size()) {
        // Decoding advances a copy, so the first character that is not white space stays in the
        // result.
        std::size_t next = index;
        if (!is_unicode_whitespace(next_code_point(text, next)))
            break;
        index = next;
    }
    return text.substr(index);
}

std::string_view trim_end(std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx. For 61 E3 80 80 the start moves from 3 back
        // to 1, U+3000 is decoded there, and end becomes 1.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t cursor = start;
        if (!is_unicode_whitespace(next_code_point(text, cursor)))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text)
{
    return trim_end(trim_start(text));
}

bool is_blank(std::string_view text)
{
    return trim_start(text).empty();
}

std::string path_text(std::filesystem::path const& path)
{
    // Different paths with invalid bytes can give the same text, so the result is not a reliable
    // way back to the file.
    return lossy_utf8(path.native());
}

std::string quoted_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // Comparing single bytes is enough, since no byte of a multi-byte UTF-8 sequence equals an
        // ASCII character. Control characters such as newlines pass through unchanged.
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string quoted_path(std::filesystem::path const& path)
{
    return quoted_text(path_text(path));
}

std::string ascii_lowercase(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // Comparing sizes first avoids two copies when the lengths differ; lowercasing never changes a
    // length.
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

}
