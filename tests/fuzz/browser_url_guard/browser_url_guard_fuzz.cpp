// The guard that decides which page a profile browser may open: the URL rule, then the check of the addresses
// the host resolves to, as profile browsers apply them. The input is the URL text.
//
// The oracle is a reading of the same text the way a browser's URL parser reads it (the URL standard: controls
// stripped, slashes and backslashes after "https:", the authority up to "/", "\", "?" or "#", user
// information dropped, the host percent-decoded, lower-cased, and read as an IPv4 address in any of its
// notations when its last label is a number). Properties: a URL the guard lets through is answered exactly as
// given, and the host the browser would connect to is neither "localhost" nor an address on this machine or
// the local network.
//
// The resolver stands in for the system's: numeric hosts in every notation the C library accepts, "localhost"
// and its subdomains on the loopback address, other plain host names on a public address, and anything else
// not found.

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/text.h"
#include "fuzz_support.h"
#include "profiles/browser_url_check.h"

using namespace zolta;

namespace {

bool is_label_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9') || character == '-' || character == '.';
}

bool is_localhost_name(std::string_view host)
{
    while (host.ends_with('.'))
        host.remove_suffix(1);
    return host == "localhost" || host.ends_with(".localhost");
}

Result<std::vector<IpAddress>> stand_in_resolver(std::string const& host, std::uint16_t)
{
    in_addr numeric {};
    if (::inet_aton(host.c_str(), &numeric) == 1)
        return std::vector<IpAddress> { boost::asio::ip::address_v4(ntohl(numeric.s_addr)) };
    boost::system::error_code error;
    auto const ipv6 = boost::asio::ip::make_address_v6(host, error);
    if (!error)
        return std::vector<IpAddress> { ipv6 };
    auto const lowered = ascii_lowercase(host);
    if (is_localhost_name(lowered))
        return std::vector<IpAddress> { boost::asio::ip::make_address("127.0.0.1") };
    if (!host.empty() && std::all_of(host.begin(), host.end(), is_label_character))
        return std::vector<IpAddress> { boost::asio::ip::make_address("93.184.216.34") };
    return fail("Name or service not known");
}

std::string percent_decoded(std::string_view text)
{
    auto const hex = [](char character) -> int {
        if (character >= '0' && character <= '9')
            return character - '0';
        if (character >= 'a' && character <= 'f')
            return character - 'a' + 10;
        if (character >= 'A' && character <= 'F')
            return character - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size() && hex(text[index + 1]) >= 0
            && hex(text[index + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[index + 1]) * 16 + hex(text[index + 2])));
            index += 2;
        } else {
            out.push_back(text[index]);
        }
    }
    return out;
}

// One part of an IPv4 address in the URL standard's notation: "0x" hexadecimal, a leading "0" octal, else
// decimal; nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char character : part) {
        int digit = -1;
        if (character >= '0' && character <= '9')
            digit = character - '0';
        else if (radix == 16 && character >= 'a' && character <= 'f')
            digit = character - 'a' + 10;
        else if (radix == 16 && character >= 'A' && character <= 'F')
            digit = character - 'A' + 10;
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * radix + digit;
        if (value > 0xFFFFFFFFull * 256)
            return value;
    }
    return value;
}

enum class BrowserHost { Public, Internal, Unreadable };

// What the browser would connect to for this host text (already cut out of the URL).
BrowserHost judge_host(std::string_view raw_host)
{
    if (raw_host.starts_with('[')) {
        if (!raw_host.ends_with(']'))
            return BrowserHost::Unreadable;
        std::string const inner(raw_host.substr(1, raw_host.size() - 2));
        in6_addr address {};
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1)
            return BrowserHost::Unreadable;
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(address.s6_addr), std::end(address.s6_addr), bytes.begin());
        return is_blocked_ip(boost::asio::ip::address_v6(bytes)) ? BrowserHost::Internal : BrowserHost::Public;
    }
    auto const host = ascii_lowercase(percent_decoded(raw_host));
    if (!std::all_of(host.begin(), host.end(), [](char character) { return static_cast<unsigned char>(character) < 0x80; }))
        return BrowserHost::Unreadable;
    if (is_localhost_name(host))
        return BrowserHost::Internal;

    std::vector<std::string_view> parts;
    std::string_view rest = host;
    while (true) {
        auto const dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    // Only a host whose last label is a number is an IPv4 address.
    if (!ipv4_number(parts.back()))
        return BrowserHost::Public;
    if (parts.size() > 4)
        return BrowserHost::Unreadable;
    std::uint64_t address = 0;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        auto number = ipv4_number(parts[index]);
        if (!number || *number > 255)
            return BrowserHost::Unreadable;
        address = address << 8 | *number;
    }
    auto const last = *ipv4_number(parts.back());
    auto const last_bits = 8 * (5 - parts.size());
    if (last >= (std::uint64_t(1) << last_bits))
        return BrowserHost::Unreadable;
    address = address << last_bits | last;
    return is_blocked_ip(boost::asio::ip::address_v4(static_cast<std::uint32_t>(address))) ? BrowserHost::Internal
                                                                                           : BrowserHost::Public;
}

// The host of an https URL as a browser cuts it out; nothing for another scheme.
std::optional<std::string> browser_host_of(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string cleaned;
    for (char character : text) {
        if (character != '\t' && character != '\n' && character != '\r')
            cleaned.push_back(character);
    }
    std::string_view rest = cleaned;
    auto const colon = rest.find(':');
    if (colon == std::string_view::npos || ascii_lowercase(rest.substr(0, colon)) != "https")
        return std::nullopt;
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    auto authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::size_t port_colon = std::string_view::npos;
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        if (close != std::string_view::npos)
            port_colon = authority.find(':', close);
    } else {
        port_colon = authority.find(':');
    }
    return std::string(authority.substr(0, port_colon));
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(fuzz::as_text(data, size));
    auto accepted = validate_onboarding_browser_url(text);
    if (!accepted) {
        FUZZ_CHECK(!accepted.error().empty());
        return 0;
    }
    FUZZ_CHECK(accepted->has_value() && **accepted == text);
    if (!reject_url_resolving_to_blocked_host(**accepted, stand_in_resolver))
        return 0;
    if (text == "about:blank")
        return 0;

    auto const host = browser_host_of(text);
    FUZZ_CHECK_MSG(host.has_value(), text);
    FUZZ_CHECK_MSG(judge_host(*host) != BrowserHost::Internal, text);
    return 0;
}
