#pragma once

// The parts of a request head the server reads beyond what the parser gives (not for use outside src/net).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace zolta::net::detail {

// The methods the server's routes are written for; another method gets 405 on a path a route has, else 501.
bool is_served_method(boost::beast::http::verb method);

// A request target taken apart: the origin form "/path?query", or the absolute form
// "http://authority/path?query", whose authority then stands for the Host header.
struct RequestTarget {
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> authority;
};
// Nothing for any other form (the asterisk, an authority alone, a relative path, user information).
std::optional<RequestTarget> parse_request_target(std::string_view target);

// True when the head's transfer codings are chunked alone: one Transfer-Encoding line naming that one coding.
// Any other coding is one the server does not apply, which leaves the body's end unknown.
bool is_chunked_alone(boost::beast::http::fields const& fields);

// The value of the first header line named `name` in the raw head `head`, without the white space after the
// colon but with any before the line's end (which the parser drops). Nothing when no line has that name.
std::optional<std::string_view> verbatim_value(std::string_view head, std::string_view name);

// The query of a request target: "name=value" pairs split at "&", each side decoded with "+" as a blank;
// pairs without a name are skipped.
std::multimap<std::string, std::string> parse_query(std::string_view query);

}
