/*
 * Checks and takes apart pieces of a request head without keeping any state. Targets and header
 * values come back as views into the caller's text, which must therefore outlive them, while
 * parse_query returns decoded copies. A target is split but not decoded, so its query can go to
 * parse_query as it stands. Input that does not fit gives an empty result or false.
 */
#include "net/request_head.h"

#include "core/text.h"
#include "net/http_server.h"

namespace zolta::net::detail {

namespace http = boost::beast::http;

bool is_served_method(http::verb method)
{
    switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::patch:
    case http::verb::delete_:
    case http::verb::options:
        return true;
    default:
        return false;
    }
}

std::optional<RequestTarget> parse_request_target(std::string_view target)
{
    RequestTarget parsed;
    std::string_view rest = target;
    if (!target.starts_with('/')) {
        std::string_view scheme_end = "://";
        auto const scheme_length = target.find(scheme_end);
        if (scheme_length == std::string_view::npos)
            return std::nullopt;
        auto const scheme = target.substr(0, scheme_length);
        if (!equals_ignoring_ascii_case(scheme, "http") && !equals_ignoring_ascii_case(scheme, "https"))
            return std::nullopt;
        rest = target.substr(scheme_length + scheme_end.size());
        auto const authority_end = std::min(rest.find_first_of("/?"), rest.size());
        auto const authority = rest.substr(0, authority_end);
        // User information has no place in an http address, and a client that sends it may mean another host.
        if (authority.empty() || authority.find('@') != std::string_view::npos)
            return std::nullopt;
        parsed.authority = authority;
        rest.remove_prefix(authority_end);
    }
    auto const question = rest.find('?');
    parsed.path = rest.substr(0, question);
    if (parsed.path.empty())
        parsed.path = "/";
    // "/a?" gives a query that is set but empty, "/a" none at all.
    if (question != std::string_view::npos)
        parsed.query = rest.substr(question + 1);
    return parsed;
}

bool is_chunked_alone(http::fields const& fields)
{
    // Two lines are refused even if both say chunked, and "gzip, chunked" fails below because the
    // whole value is compared.
    auto const [first, last] = fields.equal_range(http::field::transfer_encoding);
    if (first == last || std::next(first) != last)
        return false;
    std::string_view value(first->value().data(), first->value().size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    return equals_ignoring_ascii_case(value, "chunked");
}

std::optional<std::string_view> verbatim_value(std::string_view head, std::string_view name)
{
    auto const first_line_end = head.find("\r\n");
    if (first_line_end == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = head.substr(first_line_end + 2);
    while (!rest.empty()) {
        auto const end = rest.find("\r\n");
        // An empty line ends the head, so nothing after it is ever taken for a header; a last line
        // without its line end is not read either.
        if (end == std::string_view::npos || end == 0)
            return std::nullopt;
        std::string_view const line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        auto const colon = line.find(':');
        // The name is compared right up to the colon, so "Host :" does not match "Host".
        if (colon == std::string_view::npos || !equals_ignoring_ascii_case(line.substr(0, colon), name))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        return value;
    }
    return std::nullopt;
}

std::multimap<std::string, std::string> parse_query(std::string_view query)
{
    std::multimap<std::string, std::string> parsed;
    while (!query.empty()) {
        auto const end = query.find('&');
        auto const pair = query.substr(0, end);
        // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
        // value. "a=1&&b&c=2=3" gives a as "1", b as empty and c as "2=3"; repeated names are all
        // kept.
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        auto const equals = pair.find('=');
        auto const name = pair.substr(0, equals);
        if (name.empty())
            continue;
        auto const value = equals == std::string_view::npos ? std::string_view {} : pair.substr(equals + 1);
        parsed.emplace(percent_decode(name, true), percent_decode(value, true));
    }
    return parsed;
}

}
