/*
 * Decides whether a Host header names this server. is_allowed_host takes the header apart with
 * parse_host_header, then compares the host with the configured and loopback names, and url_host
 * runs the same parser over a URL's authority. Hosts are compared as lower-case text without
 * brackets, not as addresses, so "0:0:0:0:0:0:0:1" does not match the loopback name "::1". No
 * state is kept between calls.
 */
#include "net/host_rule.h"

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "core/text.h"

namespace zolta::net {

namespace {

constexpr std::uint16_t DEFAULT_HTTP_PORT = 80;
constexpr std::array<std::string_view, 3> LOOPBACK_NAMES = { "127.0.0.1", "localhost", "::1" };

bool is_ipv4_literal(std::string const& text)
{
    in_addr address {};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6_literal(std::string const& text)
{
    in6_addr address {};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Letters, digits, "-", "." and "_": what a host name in a Host header is made of.
bool is_host_name(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_';
    });
}

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    // At most five digits keeps the sum below 100000, so it cannot overflow: "65536" is read whole
    // and then refused by the range check. An empty text fails too, so "localhost:" is no valid
    // header.
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    for (char digit : text)
        value = value * 10 + static_cast<unsigned>(digit - '0');
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A configured name as the rule compares it: lower case, an IPv6 address without brackets.
std::string comparable_name(std::string_view name)
{
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return ascii_lowercase(name);
}

}

std::optional<HostAuthority> parse_host_header(std::string_view value)
{
    HostAuthority authority;
    std::string_view rest;
    if (value.starts_with('[')) {
        auto const close = value.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[::1]:8080" the bracket closes at 4, which gives the host "::1" and leaves ":8080"
        // as the rest.
        authority.host = ascii_lowercase(value.substr(1, close - 1));
        if (!is_ipv6_literal(authority.host))
            return std::nullopt;
        rest = value.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return std::nullopt;
    } else {
        // The first colon ends the name, so an IPv6 address without brackets, such as "::1",
        // leaves an empty name and is refused.
        auto const colon = value.find(':');
        std::string_view const name = value.substr(0, colon);
        if (!is_host_name(name))
            return std::nullopt;
        authority.host = ascii_lowercase(name);
        rest = colon == std::string_view::npos ? std::string_view {} : value.substr(colon);
    }
    if (!rest.empty()) {
        auto port = parse_port(rest.substr(1));
        if (!port)
            return std::nullopt;
        authority.port = *port;
    }
    return authority;
}

std::optional<std::string> url_host(std::string_view url)
{
    std::string_view rest;
    auto const lowered_start = ascii_lowercase(url.substr(0, 8));
    if (lowered_start.starts_with("http://"))
        rest = url.substr(7);
    else if (lowered_start.starts_with("https://"))
        rest = url.substr(8);
    else
        return std::nullopt;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The user information ends at the last "@" of the authority.
    if (auto const at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // A bad port fails the whole URL, although the port itself is not returned.
    auto parsed = parse_host_header(authority);
    if (!parsed)
        return std::nullopt;
    return std::move(parsed->host);
}

bool is_wildcard_address(std::string_view address)
{
    // inet_pton needs a terminated string, which a view does not promise. It takes IPv6 without
    // brackets, so "[::]" gives false.
    std::string const text(address);
    in_addr v4 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return v4.s_addr == INADDR_ANY;
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_UNSPECIFIED(&v6);
    return false;
}

bool is_allowed_host(std::optional<std::string_view> host_header, AllowedHosts const& allowed)
{
    if (!host_header)
        return false;
    auto authority = parse_host_header(*host_header);
    if (!authority)
        return false;
    // Must come before the port check, which would refuse the public host on a proxy's port.
    if (allowed.public_host && comparable_name(*allowed.public_host) == authority->host)
        return true;
    if (authority->port.value_or(DEFAULT_HTTP_PORT) != allowed.port)
        return false;
    if (std::ranges::find(LOOPBACK_NAMES, authority->host) != LOOPBACK_NAMES.end())
        return true;
    if (std::ranges::any_of(allowed.names, [&](std::string const& name) { return comparable_name(name) == authority->host; }))
        return true;
    // inet_pton wants all four decimal parts, so a short form such as "127.1" does not count as an
    // address here.
    return allowed.any_address && (is_ipv4_literal(authority->host) || is_ipv6_literal(authority->host));
}

}
