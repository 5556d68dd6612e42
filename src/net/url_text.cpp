/*
 * Prepares text for use in URLs and URLs for use in messages. Both functions work on the bytes
 * alone: they return a new string, report no errors and do not check that a URL is well formed.
 */
#include "net/url_text.h"

namespace zolta {

namespace {

bool is_unreserved(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
        || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

void append_percent_encoded(std::string& out, unsigned char byte)
{
    constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    out.push_back('%');
    // The high four bits come first: "/" is 0x2F and becomes %2F. The byte must be unsigned, or
    // values from 0x80 up could give a negative index.
    out.push_back(HEX_DIGITS[byte >> 4]);
    out.push_back(HEX_DIGITS[byte & 0x0F]);
}

}

std::string encode_path_segment(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    // Dots are otherwise kept, so ".." becomes "%2E%2E" while "..." stays as it is.
    bool const only_dots = value == "." || value == "..";
    for (char character : value) {
        auto byte = static_cast<unsigned char>(character);
        if (is_unreserved(byte) && !only_dots)
            out.push_back(character);
        else
            append_percent_encoded(out, byte);
    }
    return out;
}

std::string url_for_messages(std::string_view url)
{
    // Cut the query and the fragment first: neither can hold the end of the authority.
    auto const query_start = url.find_first_of("?#");
    std::string_view without_query = url.substr(0, query_start);

    // Without "://" no authority is looked for, and the text is returned with only its query and
    // fragment cut.
    auto const scheme_end = without_query.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(without_query);
    auto const authority_start = scheme_end + 3;
    auto const path_start = without_query.find('/', authority_start);
    std::string_view authority = without_query.substr(authority_start,
        path_start == std::string_view::npos ? std::string_view::npos : path_start - authority_start);
    std::string_view path = path_start == std::string_view::npos ? std::string_view {} : without_query.substr(path_start);

    // The user information ends at the last "@" of the authority.
    auto const at = authority.rfind('@');
    // Taking the last "@" matters when a password holds one: "user:a@b@host" leaves "host", where
    // the first would leave "b@host".
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string out;
    out.reserve(without_query.size());
    out.append(without_query.substr(0, authority_start));
    out.append(authority);
    out.append(path);
    return out;
}

}
