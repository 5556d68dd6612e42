#include "rest_api/origin_rules.h"

#include <algorithm>

namespace zolta::rest_api {

std::optional<std::string_view> first_header(net::HttpHeaders const& headers, std::string_view name)
{
    // NOTE: A multimap's find() may answer any of several equal keys; lower_bound answers the first one.
    auto found = headers.lower_bound(name);
    if (found == headers.end() || net::HeaderNameLess {}(name, found->first))
        return std::nullopt;
    return std::string_view(found->second);
}

bool is_visible_ascii(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

bool is_loopback_origin(std::string_view origin)
{
    if (origin.size() < 7)
        return false;
    std::string_view rest;
    if (origin.starts_with("http://"))
        rest = origin.substr(7);
    else if (origin.starts_with("https://"))
        rest = origin.substr(8);
    else
        return false;
    if (rest.find('/') != std::string_view::npos)
        return false;
    std::string_view host = rest;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        auto port = rest.substr(colon + 1);
        if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return host == "localhost" || host == "127.0.0.1";
}

namespace {

bool is_app_ui_origin(std::string_view origin)
{
    return std::ranges::find(APP_UI_ORIGINS, origin) != APP_UI_ORIGINS.end();
}

std::string_view without_trailing_slashes(std::string_view text)
{
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return text;
}

}

bool is_allowed_origin(net::HttpHeaders const& headers, std::optional<std::string> const& public_url)
{
    auto origin = first_header(headers, "origin");
    if (!origin)
        return true;
    if (!is_visible_ascii(*origin))
        return false;
    if (is_app_ui_origin(*origin) || is_loopback_origin(*origin))
        return true;
    if (!public_url)
        return false;
    return *origin == without_trailing_slashes(*public_url);
}

bool cors_allows_origin(std::string_view origin, std::optional<std::string> const& public_url)
{
    if (!is_visible_ascii(origin))
        origin = {};
    if (is_app_ui_origin(origin) || is_loopback_origin(origin))
        return true;
    return public_url && origin == *public_url;
}

}
