#pragma once

#include <optional>
#include <string_view>

#include "net/http_server.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {

inline constexpr std::string_view INVALID_API_KEY_MESSAGE = "Invalid or missing X-API-Key header";

// The key a request presents: `x-api-key` when it is made of visible ASCII (it then decides alone), else the
// rest of an `authorization` header that begins with "Bearer " or "bearer ", else the empty text.
std::string_view presented_api_key(net::HttpHeaders const& headers);

// Nothing when the request may go on: no key is stored (or its lock is broken), or the presented key equals
// the stored one. Otherwise the 401 reply. The comparison takes the same time wherever the keys differ.
std::optional<net::HttpResponse> api_key_middleware(WorkerState& state, net::HttpRequest const& request);

}
