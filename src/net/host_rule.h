#pragma once

// The one Host rule of every server the application runs. A web site can point a name it controls at
// 127.0.0.1 (DNS rebinding) and so reach a loopback server from the user's browser as if it were that site's
// own page, past every origin check; the Host header still carries the site's name. Answering only requests
// addressed to the server by one of its own names defeats that, so each server applies this rule before any
// route runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolta::net {

// A Host header taken apart: the host in lower case (an IPv6 address without its brackets) and the port when
// one is given.
struct HostAuthority {
    std::string host;
    std::optional<std::uint16_t> port;
};

// Reads a Host header value: a name or an IPv4 address, or an IPv6 address in brackets, then optionally ":"
// and a decimal port up to 65535. Nothing for anything else (user information, a path, blanks, no host).
std::optional<HostAuthority> parse_host_header(std::string_view value);

// The host of an http or https URL, in lower case and without the brackets of an IPv6 address; nothing when
// the text is no such URL.
std::optional<std::string> url_host(std::string_view url);

// True for the addresses that bind every interface ("0.0.0.0", "::" and their longer spellings).
bool is_wildcard_address(std::string_view address);

// What a server answers to, besides the loopback names 127.0.0.1, localhost and [::1].
struct AllowedHosts {
    // The port the server listens on.
    std::uint16_t port { 0 };
    // Further names or addresses of the server on that port, such as the host it was configured to bind
    // (compared ignoring ASCII case).
    std::vector<std::string> names {};
    // The server listens on every interface, so any IP address literal on that port is one of its own
    // addresses. An address literal cannot be rebound, unlike a name.
    bool any_address { false };
    // The host of the configured public URL, accepted on any port: a proxy in front of the server decides it.
    std::optional<std::string> public_host {};
};

// True when the Host header names this server: a loopback name, one of `names` or, when the server listens
// everywhere, an address literal, each with the server's port (no port is port 80); or the public URL's host
// with any port. A request without a Host header is refused: every browser sends one, and so does every
// HTTP/1.1 client.
bool is_allowed_host(std::optional<std::string_view> host_header, AllowedHosts const& allowed);

}
