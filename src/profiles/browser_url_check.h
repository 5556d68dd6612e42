#pragma once

// Which pages a profile browser may be opened on. The user, the REST API and outside agents can all ask for a
// page, and the browser runs with the user's cookies on this machine, so pages on the machine itself or on
// the local network are refused: first by the host as written, then by every address the host resolves to.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/result.h"

namespace zolta {

using IpAddress = boost::asio::ip::address;

// Resolves a host name for a port to its addresses; the error is the resolver's own text. The system's
// resolver in the application, a table in tests.
using HostResolver = std::function<Result<std::vector<IpAddress>>(std::string const& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo), for stream sockets of any address family.
Result<std::vector<IpAddress>> resolve_host_with_system(std::string const& host, std::uint16_t port);

// True for addresses on this machine or the local network: IPv4 10/8, 127/8, 169.254/16, 172.16/12,
// 192.168/16 and 0/8 (which reaches this machine); IPv6 ::1, the unspecified address, unique-local fc00::/7
// and link-local fe80::/10; and an IPv4 address written in IPv6 form is judged as that IPv4 address.
bool is_blocked_ip(IpAddress const& address);

// The page a browser opens: none when no URL is given (the browser opens on "about:blank"), "about:blank"
// itself, or an https URL whose host is neither "localhost" nor an internal IP address, answered exactly as
// received. Every refusal quotes the input.
Result<std::optional<std::string>> validate_onboarding_browser_url(std::optional<std::string> const& url);

// Refuses an accepted URL whose host name resolves to an internal address. "about:blank", a text that does
// not parse, a URL without host and a host written as an IP address pass: the URL rule judged those.
Result<void> reject_url_resolving_to_blocked_host(std::string const& url, HostResolver const& resolver);

}
