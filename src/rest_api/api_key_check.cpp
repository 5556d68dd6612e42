/*
 * Reads the key a request presents from its headers and compares it with the stored one, answering
 * either nothing, to let the request go on, or a 401 reply.
 */
#include "rest_api/api_key_check.h"

#include "core/crypto.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_replies.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

std::string_view presented_api_key(net::HttpHeaders const& headers)
{
    if (auto key = first_header(headers, "x-api-key"); key && is_visible_ascii(*key))
        return *key;
    if (auto authorization = first_header(headers, "authorization"); authorization && is_visible_ascii(*authorization)) {
        // Only these two spellings of the scheme are taken; the seven characters cut include the
        // space, so "Bearer abc" gives "abc".
        if (authorization->starts_with("Bearer ") || authorization->starts_with("bearer "))
            return authorization->substr(7);
    }
    return {};
}

std::optional<net::HttpResponse> api_key_middleware(WorkerState& state, net::HttpRequest const& request)
{
    auto stored = state.api_key().snapshot();
    if (!stored || !*stored)
        return std::nullopt;
    if (constant_time_equals(presented_api_key(request.headers), **stored))
        return std::nullopt;
    return rest_error(401, INVALID_API_KEY_MESSAGE);
}

}
