#pragma once

// Which web pages may read the REST API's answers: the CORS layer's origin predicate, and the stricter origin
// check with which the media, library and upload routes refuse foreign pages outright.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace zolta::rest_api {

// The origins under which the application's own web interface is served: the desktop window's custom scheme
// ("zolta-ui") with the host localhost, and the http and https origins of the reserved local host name. The
// browser transport serves the interface from a loopback address, which the loopback rule admits.
inline constexpr std::array<std::string_view, 3> APP_UI_ORIGINS {
    "zolta-ui://localhost",
    "http://zolta-ui.localhost",
    "https://zolta-ui.localhost",
};

// "http://" or "https://", then "localhost" or "127.0.0.1" exactly, then optionally ":" and one or more
// digits; nothing else (no path, not even "/").
bool is_loopback_origin(std::string_view origin);

// True when every byte is a tab or lies between space and tilde.
bool is_visible_ascii(std::string_view text);

// The check of /media, /library and /upload: no Origin header passes; otherwise the application's own
// origins, loopback origins and the public URL (trailing "/" removed) pass, byte for byte.
bool is_allowed_origin(net::HttpHeaders const& headers, std::optional<std::string> const& public_url);

// The CORS layer's predicate, with the public URL captured when the router was built.
bool cors_allows_origin(std::string_view origin, std::optional<std::string> const& public_url);

// The first value of a header (names compare ignoring ASCII case), or nothing.
std::optional<std::string_view> first_header(net::HttpHeaders const& headers, std::string_view name);

}
