#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolta::shell {

// A parsed absolute URL of a scheme without special rules (such as "zolta"), following the URL standard's
// parser for those schemes: the scheme is lower-cased, the host is opaque (kept as written, percent escapes
// included, never lower-cased), dot segments of the path are resolved, and characters outside the allowed
// sets of each part are percent-encoded. Special schemes (http, https, file, ...) are parsed by the same
// rules, which is enough to tell their scheme apart; their other parts are not meant to be read.
struct LinkUrl {
    std::string scheme;
    std::string username;
    std::string password;
    // No host for a URL without "//" after the scheme; an empty host for "zolta:///x".
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // As serialised: "/a/b", "" when a URL with a host has no path.
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The normalised text: the parsed URL written out again.
    std::string serialize() const;
};

// Parses an absolute URL; nothing when the text is not one.
std::optional<LinkUrl> parse_link_url(std::string_view text);

// The value of the first pair named `name` in a form-encoded query ("+" is a space, percent escapes are
// decoded, the bytes are read as UTF-8 with invalid sequences replaced). Nothing when no pair has that name.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

}
