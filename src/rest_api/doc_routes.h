#pragma once

// The documentation routes' one rule that depends on the request: the base address the API document
// advertises, taken from the Host and X-Forwarded-Proto headers so that the document names the address the
// reader actually used (a reverse proxy included).

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace zolta::rest_api {

// "{scheme}://{host}": the host is the trimmed Host header, the scheme the trimmed part of X-Forwarded-Proto
// before its first "," (else "http"). Answers `fallback_base` unchanged when the Host header is missing,
// empty after trimming, or holds bytes other than tab and space to tilde.
std::string external_base_from_headers(net::HttpHeaders const& headers, std::string_view fallback_base);

}
