/*
 * Finds the nodes of a flow that open a known account or security page which the user's settings
 * do not exempt. sensitive_hits drives the work: it takes the URL from each navigation node, has
 * parse_page_address reduce it to host and path, looks that pair up through sensitive_group and
 * lets guard_stops apply the settings. Hosts are lower-cased while parsing, and the later
 * comparisons rely on that. Nothing is kept between calls, and absent or malformed settings leave
 * the guard on.
 */
#include "sensitive_pages.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace standin {

namespace {

struct SensitivePage {
    // The site's domain; its subdomains count too.
    std::string_view domain;
    // Compared with the lower-cased path, whole segments only.
    std::string_view path_prefix;
    std::string_view group;
};

// sensitive_group returns the first match, so where two prefixes on one domain overlap, the
// narrower must come first if their groups differ. Domains and prefixes must be in lower case,
// since they are compared with lower-cased text.
constexpr std::array SENSITIVE_PAGES = {
    SensitivePage { "myaccount.google.com", "/signinoptions/password", "password" },
    SensitivePage { "myaccount.google.com", "/signinoptions/two-step-verification", "verification" },
    SensitivePage { "myaccount.google.com", "/signinoptions/rescuephone", "recovery" },
    SensitivePage { "myaccount.google.com", "/device-activity", "devices" },
    SensitivePage { "myaccount.google.com", "/security", "security" },
    SensitivePage { "accounts.google.com", "/signin/recovery", "recovery" },
    SensitivePage { "accounts.google.com", "/signin/v2/challenge", "verification" },
    SensitivePage { "accounts.google.com", "/v3/signin/challenge", "verification" },
    SensitivePage { "accountscenter.facebook.com", "/password_and_security", "password" },
    SensitivePage { "facebook.com", "/recover", "recovery" },
    SensitivePage { "facebook.com", "/checkpoint", "verification" },
    SensitivePage { "facebook.com", "/settings/security", "security" },
    SensitivePage { "account.live.com", "/password/change", "password" },
    SensitivePage { "account.live.com", "/acsr", "recovery" },
    SensitivePage { "account.live.com", "/proofs", "verification" },
    SensitivePage { "account.microsoft.com", "/security", "security" },
    SensitivePage { "account.microsoft.com", "/devices", "devices" },
    SensitivePage { "iforgot.apple.com", "/", "recovery" },
    SensitivePage { "appleid.apple.com", "/account/manage", "security" },
    SensitivePage { "github.com", "/settings/security", "security" },
    SensitivePage { "github.com", "/settings/two_factor_authentication", "verification" },
    SensitivePage { "github.com", "/password_reset", "recovery" },
    SensitivePage { "x.com", "/settings/password", "password" },
    SensitivePage { "x.com", "/account/begin_password_reset", "recovery" },
    SensitivePage { "twitter.com", "/settings/password", "password" },
    SensitivePage { "twitter.com", "/account/begin_password_reset", "recovery" },
};

std::string lower(std::string_view text)
{
    std::string lowered(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char character) { return std::tolower(character); });
    return lowered;
}

// The character before the suffix must be a dot: "m.x.com" is within "x.com", but "notx.com" is
// not. An empty domain matches nothing, so an exception that has no host exempts no page.
bool within_domain(std::string_view host, std::string_view domain)
{
    if (domain.empty())
        return false;
    if (host == domain)
        return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A prefix covers a path when the path begins with it at a segment boundary: "/security" covers "/security"
// and "/security/x" but not "/security-tips".
bool within_path(std::string_view path, std::string_view prefix)
{
    if (!path.starts_with(prefix))
        return false;
    // The size test comes first because path[prefix.size()] would otherwise read past the end. A
    // prefix ending in a slash already stops at a boundary, which is how "/" covers every path.
    return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// Gives an empty string for a non-object, a missing key or a non-string value alike, so callers
// cannot tell these from a member that is really empty.
std::string member_text(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Whether the user's guard stops this page for this flow: not when it is switched off, nor when an exception
// for the flow (or for every flow) names the page's host, or a parent domain of it, and a prefix of its path.
bool guard_stops(nlohmann::json const& settings, std::string const& flow_id, PageAddress const& page)
{
    auto const guard = settings.is_object() ? settings.find("sensitive_page_guard") : settings.end();
    // The object test is repeated so that a non-object `settings` returns here before `guard` is
    // dereferenced.
    if (!settings.is_object() || guard == settings.end() || !guard->is_object())
        return true;
    // Only a boolean false switches the guard off; a string or a number here leaves it on.
    if (auto enabled = guard->find("enabled"); enabled != guard->end() && enabled->is_boolean() && !enabled->get<bool>())
        return false;
    auto const exceptions = guard->find("exceptions");
    if (exceptions == guard->end() || !exceptions->is_array())
        return true;
    for (auto const& exception : *exceptions) {
        std::string const exception_flow = member_text(exception, "flow_id");
        std::string const prefix = member_text(exception, "path_prefix");
        if (!exception_flow.empty() && exception_flow != flow_id)
            continue;
        // An exception without a path prefix covers the whole host. The prefix is compared with
        // the path in its original case, whereas sensitive_group lower-cases the path first.
        if (within_domain(page.host, lower(member_text(exception, "host"))) && (prefix.empty() || within_path(page.path, prefix)))
            return false;
    }
    return true;
}

}

std::optional<PageAddress> parse_page_address(std::string_view url)
{
    for (std::string_view const scheme : { "http://", "https://" }) {
        if (url.size() < scheme.size() || lower(url.substr(0, scheme.size())) != scheme)
            continue;
        std::string_view rest = url.substr(scheme.size());
        auto const authority_end = rest.find_first_of("/?#");
        std::string_view host = rest.substr(0, authority_end);
        // User information goes before the port is cut, because it may hold a colon itself: in
        // "user:pw@host" the last colon is not a port separator.
        if (auto at = host.rfind('@'); at != std::string_view::npos)
            host.remove_prefix(at + 1);
        // A bracketed IPv6 address has colons of its own, so such a host is left whole, port
        // included.
        if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
            host = host.substr(0, colon);
        // "github.com." names the same host as "github.com" but would fail the suffix comparison
        // with the table.
        while (host.ends_with('.'))
            host.remove_suffix(1);
        if (host.empty())
            return std::nullopt;
        std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
        path = path.substr(0, path.find_first_of("?#"));
        return PageAddress { lower(host), path.empty() ? std::string("/") : std::string(path) };
    }
    return std::nullopt;
}

// The returned view points into the constant table, so it stays valid after `page` is gone.
std::optional<std::string_view> sensitive_group(PageAddress const& page)
{
    std::string const path = lower(page.path);
    for (auto const& sensitive : SENSITIVE_PAGES) {
        if (within_domain(page.host, sensitive.domain) && within_path(path, sensitive.path_prefix))
            return sensitive.group;
    }
    return std::nullopt;
}

nlohmann::json sensitive_hits(nlohmann::json const& nodes, std::string const& flow_id, nlohmann::json const& settings)
{
    nlohmann::json hits = nlohmann::json::array();
    if (!nodes.is_array())
        return hits;
    for (auto const& node : nodes) {
        std::string const type = member_text(node, "type");
        if (type != "browser_session" && type != "goto" && type != "new_tab")
            continue;
        // operator[] on a const JSON object requires the key to exist, hence the contains test.
        // The node is known to be an object here, since member_text found a type in it.
        std::string const url = node.contains("params") ? member_text(node["params"], "url") : std::string();
        if (url.find("{{") != std::string::npos)
            continue;
        auto page = parse_page_address(url);
        if (!page)
            continue;
        auto group = sensitive_group(*page);
        // Each matching node gives its own hit, even when several share a URL, and the URL is
        // reported as written in the node, not in its parsed form.
        if (group && guard_stops(settings, flow_id, *page))
            hits.push_back({ { "node_id", member_text(node, "id") }, { "url", url }, { "group", std::string(*group) } });
    }
    return hits;
}

}
