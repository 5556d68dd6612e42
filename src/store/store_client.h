#pragma once

// The store's HTTP side: the client that carries the user's session cookie, the GET and POST helpers that turn a
// reply into a record or a StoreError, the mapping of a failed reply, and the rule that makes cover addresses
// absolute. Nothing is kept between calls: the base address and the cookie are taken anew for every request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/record.h"
#include "net/http_client.h"
#include "store/store_error.h"

namespace zolta::store {

inline constexpr std::chrono::seconds STORE_REQUEST_TIMEOUT { 10 };
// The most a reply of the store may bring: a signed package carries the largest flow file (64 MiB) as base64
// inside its envelope. A reply that goes on past it is cut off there.
inline constexpr std::size_t STORE_REPLY_MAX_BYTES = 96 * 1024 * 1024;

// What every request of the store client carries: the Cookie header (left out when the cookie text is not a
// valid header value, sent with an empty value for an empty cookie), a 10-second limit on the whole exchange and
// STORE_REPLY_MAX_BYTES on the reply.
struct StoreClient {
    std::vector<HttpHeader> default_headers;
    std::optional<std::chrono::milliseconds> timeout;

    HttpRequest request(HttpMethod method, std::string url) const;
};

StoreClient client(std::string_view session_cookie);

// The error of a reply outside 200..=299: 401 and 404 by their status alone, any other status as
// "HTTP {status}: {statusMessage of a JSON object body, or nothing}".
StoreError map_backend_error(std::uint16_t status, std::string_view body);

// Makes a cover address absolute on the account server: none and blank stay none; "http://" and "https://"
// addresses are kept (trimmed); anything else is joined to the base address with exactly one "/".
std::optional<std::string> absolutize_cover(std::optional<std::string> const& address);

// The body of a 2xx reply to a request sent to the account server's base address followed by `path`.
StoreResult<std::string> fetch_body(std::string_view session_cookie, HttpMethod method, std::string_view path,
    std::optional<std::string> json_body = std::nullopt);

// A 2xx body read as a record; anything else is "Không đọc được phản hồi từ kho: {reader error}".
template<typename T>
StoreResult<T> read_reply(std::string_view body)
{
    auto record = json::parse_record<T>(body);
    if (!record)
        return store_fail(StoreError::other(fmt::format("Không đọc được phản hồi từ kho: {}", record.error())));
    return std::move(*record);
}

template<typename T>
StoreResult<T> get_json(std::string_view session_cookie, std::string_view path)
{
    auto body = TRY_STORE(fetch_body(session_cookie, HttpMethod::Get, path));
    return read_reply<T>(body);
}

template<typename T, typename Body>
StoreResult<T> post_json(std::string_view session_cookie, std::string_view path, Body const& record)
{
    auto body = TRY_STORE(fetch_body(session_cookie, HttpMethod::Post, path, json::to_json_text(record)));
    return read_reply<T>(body);
}

}
