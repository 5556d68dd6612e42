#include "store/store_client.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_json.h"
#include "net/head_first_reply.h"
#include "state/account_api_base_url.h"

namespace zolta::store {

namespace {

// Tab, visible ASCII and every byte from 0x80 up: what a header value may hold.
bool is_header_value(std::string_view text)
{
    for (char character : text) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte == '\t' || (byte >= 0x20 && byte <= 0x7E) || byte >= 0x80)
            continue;
        return false;
    }
    return true;
}

}

HttpRequest StoreClient::request(HttpMethod method, std::string url) const
{
    HttpRequest built;
    built.method = method;
    built.url = std::move(url);
    built.headers = default_headers;
    built.timeout = timeout;
    built.max_body_bytes = STORE_REPLY_MAX_BYTES;
    // Redirects are followed to https only: the HTTP client drops the Cookie header when one leads to another
    // host, but a redirect to plain http on the same host would send the session in the clear, and a download
    // brought over plain http could be anything.
    built.redirects = Redirects::FollowHttps;
    return built;
}

StoreClient client(std::string_view session_cookie)
{
    StoreClient built;
    if (is_header_value(session_cookie))
        built.default_headers.push_back({ "Cookie", std::string(session_cookie) });
    built.timeout = STORE_REQUEST_TIMEOUT;
    return built;
}

StoreError map_backend_error(std::uint16_t status, std::string_view body)
{
    if (status == 401)
        return StoreError::not_logged_in();
    if (status == 404)
        return StoreError::not_found();
    std::string message;
    auto parsed = json::parse_json(body, json::DuplicateKeys::LastWins);
    if (parsed && parsed->is_object()) {
        auto found = parsed->find("statusMessage");
        if (found != parsed->end() && found->is_string())
            message = found->get<std::string>();
    }
    return StoreError::other(fmt::format("HTTP {}: {}", status, message));
}

std::optional<std::string> absolutize_cover(std::optional<std::string> const& address)
{
    if (!address)
        return std::nullopt;
    std::string_view const trimmed = trim(*address);
    if (trimmed.empty())
        return std::nullopt;
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        return std::string(trimmed);
    std::string base = account_api_base_url();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string_view relative = trimmed;
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return fmt::format("{}/{}", base, relative);
}

StoreResult<std::string> fetch_body(std::string_view session_cookie, HttpMethod method, std::string_view path,
    std::optional<std::string> json_body)
{
    auto request = client(session_cookie).request(method, fmt::format("{}{}", account_api_base_url(), path));
    if (json_body) {
        request.set_header("Content-Type", "application/json");
        request.body = std::move(json_body);
    }
    auto reply = http_send_head_first(request);
    if (!reply)
        return store_fail(StoreError::network(reply.error().message));
    // Unlike the account calls, the store reads the body before it looks at the status: a body cut off is a
    // network failure, whatever the status.
    if (reply->body_error)
        return store_fail(StoreError::network(*reply->body_error));
    auto& response = reply->response;
    if (response.status < 200 || response.status > 299)
        return store_fail(map_backend_error(static_cast<std::uint16_t>(response.status), response.body));
    return std::move(response.body);
}

}
