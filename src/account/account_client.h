#pragma once

// The client of the account calls that need a signed-in user (the profile, and through it the crash-report
// identity). Every call sends the stored session cookie and lets the server renew it; failures are classified
// as AccountApiError, whose display text is what the user finally reads. Sign-in, notifications, feedback,
// telemetry and the store use clients of their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "account/session_cookie.h"
#include "json/record.h"
#include "net/head_first_reply.h"
#include "net/http_client.h"

namespace zolta {

class AccountApiError {
public:
    // The server asks to wait this many whole seconds.
    struct RateLimited {
        std::uint64_t seconds { 0 };
        bool operator==(RateLimited const&) const = default;
    };
    // The server no longer accepts the session.
    struct SessionExpired {
        bool operator==(SessionExpired const&) const = default;
    };
    // No reply arrived; the HTTP client's description of why.
    struct Network {
        std::string detail;
        bool operator==(Network const&) const = default;
    };
    // The server answered with an error, or with a reply that could not be read.
    struct Server {
        std::string detail;
        bool operator==(Server const&) const = default;
    };
    using Kind = std::variant<RateLimited, SessionExpired, Network, Server>;

    AccountApiError(Kind kind)
        : m_kind(std::move(kind))
    {
    }

    Kind const& kind() const { return m_kind; }
    std::string display_text() const;

    bool operator==(AccountApiError const&) const = default;

private:
    Kind m_kind;
};

template<typename T>
using AccountResult = std::expected<T, AccountApiError>;

// The error of a failed reply, by its status: 401 is an expired session whatever the body said; 429 waits for
// `retry_after` seconds (5 without one); other statuses name the status text and the server's error code.
AccountApiError map_account_error_response(int status, std::optional<std::string> const& error_code,
    std::optional<std::uint64_t> retry_after);

// A Retry-After value as whole seconds: visible text of decimal digits with at most one leading "+", within
// the unsigned 64-bit range. Dates and anything else give nothing.
std::optional<std::uint64_t> parse_retry_after_seconds(std::optional<std::string_view> header_value);

// The server's error code: the string member `error` of a JSON object body, if there is one.
std::optional<std::string> account_error_code(std::string_view body);

class AccountApiClient {
public:
    static constexpr std::chrono::milliseconds TIME_LIMIT { 10'000 };

    // Built anew for each call with the base address of that moment; paths are appended to it as they are.
    explicit AccountApiClient(std::string base_url,
        auth::SessionCookieStore& cookies = auth::process_session_cookies(),
        std::chrono::milliseconds time_limit = TIME_LIMIT);

    // GET base + path with the session cookie, read as the record T.
    template<json::JsonRecord T>
    AccountResult<T> get_authenticated(std::string_view path, std::string const& cookie) const
    {
        return read_record<T>(exchange(HttpMethod::Get, path, cookie, nullptr));
    }

    // The same with any method; a JSON body when `body` is not null.
    template<json::JsonRecord T>
    AccountResult<T> send_authenticated(HttpMethod method, std::string_view path, std::string const& cookie,
        nlohmann::json const* body) const
    {
        return read_record<T>(exchange(method, path, cookie, body));
    }

    // A reply to a request that carried `cookie`: the renewed cookie is adopted first, whatever the status;
    // then a 2xx body is read as T and any other status becomes its classified error.
    template<json::JsonRecord T>
    AccountResult<T> handle_response(std::string_view cookie, HttpResponse const& reply) const
    {
        return read_record<T>(accept_response(cookie, HeadFirstReply { .response = reply, .body_error = std::nullopt }));
    }

    std::string const& base_url() const { return m_base_url; }

private:
    // Sends the request with the cookie and answers the body of a 2xx reply, or the classified error.
    AccountResult<std::string> exchange(HttpMethod method, std::string_view path, std::string const& cookie,
        nlohmann::json const* body) const;
    // The body of a 2xx reply, or the reply's error.
    AccountResult<std::string> accept_response(std::string_view cookie, HeadFirstReply const& reply) const;

    template<json::JsonRecord T>
    static AccountResult<T> read_record(AccountResult<std::string> body)
    {
        if (!body)
            return std::unexpected(std::move(body).error());
        auto record = json::parse_record<T>(*body);
        if (!record)
            return std::unexpected(invalid_reply(record.error()));
        return std::move(*record);
    }

    static AccountApiError invalid_reply(std::string_view detail);

    std::string m_base_url;
    auth::SessionCookieStore& m_cookies;
    std::chrono::milliseconds m_time_limit;
};

}
