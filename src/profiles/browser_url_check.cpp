#include "profiles/browser_url_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include "core/files.h"
#include "core/text.h"

namespace zolta {

namespace {

constexpr std::string_view ABOUT_BLANK = "about:blank";
constexpr std::uint16_t FALLBACK_BROWSER_PORT = 443;

// The parts of a URL the browser checks look at.
struct BrowserUrlParts {
    // Lower case.
    std::string scheme;
    // As the parser prints it: IPv4 addresses in dotted decimal, IPv6 addresses between brackets, names of the
    // schemes that always have a host in lower case.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

struct SpecialScheme {
    std::string_view name;
    std::uint16_t default_port;
};

// The schemes whose URLs always have a host, with their default ports.
constexpr std::array SPECIAL_SCHEMES = {
    SpecialScheme { "https", 443 },
    SpecialScheme { "http", 80 },
    SpecialScheme { "wss", 443 },
    SpecialScheme { "ws", 80 },
    SpecialScheme { "ftp", 21 },
};

std::optional<SpecialScheme> special_scheme(std::string_view scheme)
{
    for (auto const& special : SPECIAL_SCHEMES) {
        if (special.name == scheme)
            return special;
    }
    return std::nullopt;
}

bool url_is_ascii_alpha(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

bool is_scheme_character(char character)
{
    return url_is_ascii_alpha(character) || (character >= '0' && character <= '9') || character == '+' || character == '-'
        || character == '.';
}

// The text as a browser's URL parser sees it: surrounding controls and spaces dropped, tabs and line breaks
// removed everywhere.
std::string browser_url_input(std::string_view text)
{
    auto const is_control_or_space = [](char character) { return static_cast<unsigned char>(character) <= 0x20; };
    while (!text.empty() && is_control_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_control_or_space(text.back()))
        text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char character : text) {
        if (character != '\t' && character != '\n' && character != '\r')
            cleaned.push_back(character);
    }
    return cleaned;
}

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Host and port of an absolute URL "scheme://authority...", through libcurl's URL parser, which normalises
// IPv4 addresses in other notations (0x7f.1) to dotted decimal and decodes percent-encoded host names.
std::optional<BrowserUrlParts> parse_authority_url(std::string const& text, std::string scheme)
{
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    BrowserUrlParts parts { .scheme = std::move(scheme), .host = std::nullopt, .port = std::nullopt };
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        if (*host)
            parts.host = std::string(host);
        curl_free(host);
    }
    char* port = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
        std::string_view const digits(port);
        std::uint16_t value = 0;
        auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        curl_free(port);
        if (error != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        parts.port = value;
    }
    return parts;
}

// Parses an absolute URL the way a browser's address parser does as far as these checks need: the scheme,
// and for schemes with an authority its host and port. Nothing when the text is not an absolute URL.
std::optional<BrowserUrlParts> parse_browser_url(std::string_view raw)
{
    std::string const input = browser_url_input(raw);
    // NOTE: libcurl reads the text only up to a NUL byte, so a URL holding one would be judged by its first part
    // while the browser gets all of it; such a text is no URL.
    if (input.empty() || !url_is_ascii_alpha(input.front()) || input.find('\0') != std::string::npos)
        return std::nullopt;
    std::size_t scheme_end = 1;
    while (scheme_end < input.size() && is_scheme_character(input[scheme_end]))
        ++scheme_end;
    if (scheme_end >= input.size() || input[scheme_end] != ':')
        return std::nullopt;
    std::string scheme = ascii_lowercase(std::string_view(input).substr(0, scheme_end));
    std::string_view rest = std::string_view(input).substr(scheme_end + 1);

    if (scheme == "file")
        return BrowserUrlParts { .scheme = std::move(scheme), .host = std::nullopt, .port = std::nullopt };

    if (special_scheme(scheme)) {
        // Browsers take any run of slashes and backslashes after the colon as the "//" before the host, and
        // a backslash as a slash up to the query.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        if (rest.empty())
            return std::nullopt;
        std::string authority_form = scheme + "://";
        bool in_query_or_fragment = false;
        for (char character : rest) {
            if (character == '?' || character == '#')
                in_query_or_fragment = true;
            authority_form.push_back(!in_query_or_fragment && character == '\\' ? '/' : character);
        }
        auto parts = parse_authority_url(authority_form, std::move(scheme));
        if (parts && !parts->host)
            return std::nullopt;
        // Host names of these schemes are case-insensitive, and browsers print them in lower case.
        if (parts)
            parts->host = ascii_lowercase(*parts->host);
        return parts;
    }

    // Other schemes: an authority only when "//" follows the colon; otherwise an opaque path with no host.
    if (rest.starts_with("//"))
        return parse_authority_url(input, std::move(scheme));
    return BrowserUrlParts { .scheme = std::move(scheme), .host = std::nullopt, .port = std::nullopt };
}

std::optional<boost::asio::ip::address_v4> host_as_ipv4(std::string const& host)
{
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address_v4(host, error);
    if (error)
        return std::nullopt;
    return address;
}

// One part of an IPv4 host as browsers read it: "0x" starts a hexadecimal number (which may have no digits at
// all, and is then 0), another leading "0" an octal one, anything else is decimal. Nothing when the part holds
// a character its base does not allow. Values are capped just past the largest a host can use.
std::optional<std::uint64_t> browser_ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    constexpr std::uint64_t CAP = std::uint64_t(1) << 33;
    std::uint64_t value = 0;
    for (char character : part) {
        unsigned digit = radix;
        if (character >= '0' && character <= '9')
            digit = static_cast<unsigned>(character - '0');
        else if (character >= 'a' && character <= 'f')
            digit = static_cast<unsigned>(character - 'a' + 10);
        else if (character >= 'A' && character <= 'F')
            digit = static_cast<unsigned>(character - 'A' + 10);
        if (digit >= radix)
            return std::nullopt;
        value = std::min(value * radix + digit, CAP);
    }
    return value;
}

// The IPv4 address a browser connects to for a host, read the way browsers read hosts whose last label is a
// number (the URL standard's IPv4 parser): up to four parts in decimal, octal or hexadecimal, the last one
// filling the remaining bytes, one final dot dropped ("127.1", "0x7f.1.", "0x" and "4." are all addresses).
// Nothing for a host name, or for a host that no browser would open.
std::optional<boost::asio::ip::address_v4> host_as_browser_ipv4(std::string const& host)
{
    if (auto dotted = host_as_ipv4(host))
        return dotted;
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
    if (parts.size() > 4 || !browser_ipv4_number(parts.back()))
        return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        auto const number = browser_ipv4_number(parts[index]);
        if (!number || *number > 255)
            return std::nullopt;
        address = address << 8 | *number;
    }
    auto const last_bits = 8 * (5 - parts.size());
    auto const last = *browser_ipv4_number(parts.back());
    if (last >= (std::uint64_t(1) << last_bits))
        return std::nullopt;
    address = address << last_bits | last;
    return boost::asio::ip::address_v4(static_cast<std::uint32_t>(address));
}

bool is_blocked_ipv4(boost::asio::ip::address_v4 const& address)
{
    auto const octets = address.to_bytes();
    return octets[0] == 0 || octets[0] == 10 || octets[0] == 127 || (octets[0] == 169 && octets[1] == 254)
        || (octets[0] == 192 && octets[1] == 168) || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31);
}

std::string resolver_error_text(int code)
{
    if (code == EAI_SYSTEM)
        return os_error_text(errno);
    return gai_strerror(code);
}

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}

Result<std::vector<IpAddress>> resolve_host_with_system(std::string const& host, std::uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int const code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (code != 0)
        return fail(resolver_error_text(code));
    std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);

    std::vector<IpAddress> addresses;
    for (addrinfo const* entry = list.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            auto const* ipv4 = reinterpret_cast<sockaddr_in const*>(entry->ai_addr);
            addresses.emplace_back(boost::asio::ip::address_v4(ntohl(ipv4->sin_addr.s_addr)));
        } else if (entry->ai_family == AF_INET6) {
            auto const* ipv6 = reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(ipv6->sin6_addr.s6_addr), std::end(ipv6->sin6_addr.s6_addr), bytes.begin());
            addresses.emplace_back(boost::asio::ip::address_v6(bytes));
        }
    }
    return addresses;
}

bool is_blocked_ip(IpAddress const& address)
{
    if (address.is_v4())
        return is_blocked_ipv4(address.to_v4());
    auto const ipv6 = address.to_v6();
    if (ipv6.is_v4_mapped())
        return is_blocked_ipv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ipv6));
    auto const bytes = ipv6.to_bytes();
    // The IPv4-compatible form ::a.b.c.d (the unspecified address and ::1 among it) also reaches IPv4 hosts.
    bool const ipv4_compatible = std::all_of(bytes.begin(), bytes.begin() + 12, [](auto byte) { return byte == 0; });
    if (ipv4_compatible) {
        if (ipv6.is_loopback() || ipv6.is_unspecified())
            return true;
        return is_blocked_ipv4(boost::asio::ip::address_v4({ bytes[12], bytes[13], bytes[14], bytes[15] }));
    }
    bool const unique_local = (bytes[0] & 0xFE) == 0xFC;
    bool const link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
    return unique_local || link_local;
}

Result<std::optional<std::string>> validate_onboarding_browser_url(std::optional<std::string> const& url)
{
    if (!url)
        return std::optional<std::string>();
    std::string const& text = *url;
    if (text == ABOUT_BLANK)
        return std::optional<std::string>(std::string(ABOUT_BLANK));

    auto parts = parse_browser_url(text);
    if (!parts)
        return fail("URL không hợp lệ: {}", text);
    if (parts->scheme != "https")
        return fail("Chỉ chấp nhận URL https:// hoặc about:blank, nhận: {}", text);
    if (!parts->host)
        return fail("URL thiếu host: {}", text);
    std::string const& host = *parts->host;
    if (equals_ignoring_ascii_case(host, "localhost"))
        return fail("Không cho phép mở URL nội bộ: {}", text);
    if (auto ipv4 = host_as_browser_ipv4(host); ipv4 && is_blocked_ipv4(*ipv4))
        return fail("Không cho phép mở URL nội bộ: {}", text);
    return std::optional<std::string>(text);
}

Result<void> reject_url_resolving_to_blocked_host(std::string const& url, HostResolver const& resolver)
{
    if (url == ABOUT_BLANK)
        return {};
    auto parts = parse_browser_url(url);
    if (!parts || !parts->host || host_as_browser_ipv4(*parts->host))
        return {};
    std::string const& host = *parts->host;

    std::uint16_t port = FALLBACK_BROWSER_PORT;
    if (parts->port)
        port = *parts->port;
    else if (auto special = special_scheme(parts->scheme))
        port = special->default_port;

    auto addresses = resolver(host, port);
    if (!addresses)
        return fail("Không phân giải được host {}: {}", host, addresses.error());
    if (std::any_of(addresses->begin(), addresses->end(), [](IpAddress const& address) { return is_blocked_ip(address); }))
        return fail("Không cho phép mở URL trỏ vào địa chỉ nội bộ: {}", url);
    return {};
}

}
