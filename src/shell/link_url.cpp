/*
 * Splits a link's text into the parts of a LinkUrl, writes such parts back as text, and looks up
 * values in a form-encoded query. The parser works on a cleaned copy and cuts from the outside in:
 * scheme, fragment, query, authority, then path. Each part is percent-encoded as it is stored, so
 * serialize() only joins the parts and adds separators. Decoding happens separately, in
 * first_form_value(), after the query has been split into pairs.
 */
#include "shell/link_url.h"

#include <charconv>
#include <vector>

#include "core/text.h"

namespace zolta::shell {

namespace {

enum class EncodeSet { C0Control, Fragment, Query, Path, Userinfo };

bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_ascii_hex_digit(char c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Tells whether a byte must be escaped in a given part. Control bytes, DEL and everything above
// ASCII are escaped in every set, so a UTF-8 "é" becomes "%C3%A9". Path includes all of Fragment,
// and Userinfo all of Path; Query stands alone and leaves a backtick as it is.
bool in_set(unsigned char byte, EncodeSet set)
{
    if (byte < 0x20 || byte > 0x7E)
        return true;
    auto c = static_cast<char>(byte);
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::Path:
        return in_set(byte, EncodeSet::Fragment) || c == '#' || c == '?' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return in_set(byte, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '['
            || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return true;
}

// "%" is in none of the sets, so escapes already in the text are kept rather than doubled: "a%20b
// c" in a path becomes "a%20b%20c".
std::string percent_encode(std::string_view text, EncodeSet set)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be negative, which would break both the range test and the index into
        // HEX.
        auto byte = static_cast<unsigned char>(c);
        if (in_set(byte, set)) {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// "%" is not listed, so a host may carry percent escapes.
bool is_forbidden_host_character(char c)
{
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

std::optional<std::string> parse_opaque_host(std::string_view text)
{
    // A literal needs both brackets and at least one character between them, so "[]" is refused.
    if (text.starts_with('[')) {
        // NOTE: An IPv6 literal is checked for its characters and kept as written (lower-cased); the compressed
        // form the standard writes is of no use to a link of this application.
        if (text.size() < 3 || !text.ends_with(']'))
            return std::nullopt;
        auto inner = text.substr(1, text.size() - 2);
        for (char c : inner) {
            if (!is_ascii_hex_digit(c) && c != ':' && c != '.')
                return std::nullopt;
        }
        return "[" + ascii_lowercase(inner) + "]";
    }
    for (char c : text) {
        if (is_forbidden_host_character(c))
            return std::nullopt;
    }
    return percent_encode(text, EncodeSet::C0Control);
}

bool is_single_dot(std::string_view segment)
{
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

// Escapes survive percent_encode() unchanged, so the escaped spellings of a dot have to be
// recognised here as well.
bool is_double_dot(std::string_view segment)
{
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") || equals_ignoring_ascii_case(segment, "%2e.")
        || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// The segments of a hierarchical path, given without its leading "/", with dot segments resolved.
std::vector<std::string> path_segments(std::string_view rest)
{
    std::vector<std::string> segments;
    while (true) {
        auto slash = rest.find('/');
        bool last = slash == std::string_view::npos;
        auto segment = percent_encode(rest.substr(0, slash), EncodeSet::Path);
        if (is_double_dot(segment)) {
            // Going up from the root stays at the root, so surplus ".." segments are dropped.
            if (!segments.empty())
                segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
            // "a/b/.." gives "a" and "", written as "/a/".
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(std::move(segment));
        }
        if (last)
            break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

std::string_view strip_c0_and_space(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    return text;
}

// Decodes once, from left to right: "%41" becomes "A", and "%2541" becomes "%41" and no more. A
// "%" without two hex digits after it is kept as it stands. The result is raw bytes and need not
// be valid UTF-8.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size() && is_ascii_hex_digit(text[index + 1])
            && is_ascii_hex_digit(text[index + 2])) {
            unsigned value = 0;
            std::from_chars(text.data() + index + 1, text.data() + index + 3, value, 16);
            out.push_back(static_cast<char>(value));
            index += 2;
        } else {
            out.push_back(text[index]);
        }
    }
    return out;
}

std::string form_decode(std::string_view text)
{
    std::string plus_as_space(text);
    // Plus signs are replaced before the escapes are decoded, so that an escaped plus, "%2B",
    // still comes out as "+".
    for (char& c : plus_as_space) {
        if (c == '+')
            c = ' ';
    }
    return lossy_utf8(percent_decode(plus_as_space));
}

}

std::optional<LinkUrl> parse_link_url(std::string_view text)
{
    std::string input;
    // Tabs and line breaks are dropped from anywhere in the text, other control characters and
    // spaces only from its ends. The views below point into this copy, while every field of the
    // result owns its text.
    for (char c : strip_c0_and_space(text)) {
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    }
    std::string_view rest = input;

    LinkUrl url;
    auto colon = rest.find(':');
    // A scheme is required and must start with a letter, so a relative text such as "/a:b" is
    // refused.
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(rest.front()))
        return std::nullopt;
    for (char c : rest.substr(0, colon)) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    url.scheme = ascii_lowercase(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);

    // The fragment and the query end the URL; what comes before them is the authority and the path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    // The fragment is already gone, so a "?" after "#" belongs to the fragment: "x:p#a?b" has no
    // query. A bare "?" gives an empty query, which differs from none and is written out again.
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), EncodeSet::Query);
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto authority_end = rest.find('/');
        auto authority = rest.substr(0, authority_end);
        rest = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);

        // The last "@" ends the user information, so "a@b@h" gives the username "a%40b" and the
        // host "h".
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            auto password_colon = userinfo.find(':');
            url.username = percent_encode(userinfo.substr(0, password_colon), EncodeSet::Userinfo);
            if (password_colon != std::string_view::npos)
                url.password = percent_encode(userinfo.substr(password_colon + 1), EncodeSet::Userinfo);
            authority.remove_prefix(at + 1);
        }

        auto host_text = authority;
        std::optional<std::string_view> port_text;
        // The search for the port starts at the closing bracket, so colons inside an IPv6 literal
        // are passed over: in "[::1]:80" it starts at index 4 and finds the colon at 5. Without a
        // bracket it starts at 0.
        auto bracket_end = authority.starts_with('[') ? authority.find(']') : std::string_view::size_type { 0 };
        if (bracket_end == std::string_view::npos)
            return std::nullopt;
        if (auto port_colon = authority.find(':', bracket_end); port_colon != std::string_view::npos) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
        }
        if (host_text.empty() && (at != std::string_view::npos || port_text))
            return std::nullopt;
        auto host = parse_opaque_host(host_text);
        if (!host)
            return std::nullopt;
        url.host = std::move(*host);
        // "h:" is accepted as having no port. Otherwise the whole text must be digits with a value
        // up to 65535, so "80a", "+80" and "65536" are refused.
        if (port_text && !port_text->empty()) {
            unsigned value = 0;
            auto [end, error] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
            if (error != std::errc {} || end != port_text->data() + port_text->size() || value > 65535)
                return std::nullopt;
            url.port = static_cast<std::uint16_t>(value);
        }
    }

    if (url.host || rest.starts_with('/')) {
        if (!rest.empty()) {
            auto segments = path_segments(rest.substr(1));
            // A path without a host whose first segment is empty would read back as a host.
            if (!url.host && segments.size() > 1 && segments.front().empty())
                url.path = "/.";
            for (auto const& segment : segments)
                url.path += "/" + segment;
        }
    } else {
        // Without a host or a leading slash the path is opaque: "x:a/../b" keeps its dots.
        url.path = percent_encode(rest, EncodeSet::C0Control);
    }
    return url;
}

std::string LinkUrl::serialize() const
{
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port)
            out += ":" + std::to_string(*port);
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

std::optional<std::string> first_form_value(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        auto amp = query.find('&');
        // Pairs are split before decoding, so an escaped "&" or "=" stays inside its name or
        // value: "a=x%26y" gives "x&y" for "a".
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto equals = pair.find('=');
        if (form_decode(pair.substr(0, equals)) != name)
            continue;
        // A name without "=" counts as present with an empty value.
        return equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
    }
    return std::nullopt;
}

}
