/*
 * Sends account requests with the session cookie and sorts each outcome into a body or an
 * AccountApiError. exchange() builds and sends the request, and accept_response() first hands the
 * reply's headers to the cookie store, then picks the body or the error. The templates in the
 * header parse that body as a record, so a 2xx reply can still end as a Server error.
 */
#include "account/account_client.h"

#include <nlohmann/json.hpp>

#include "json/strict_json.h"
#include "net/http_status.h"
#include "state/account_api_base_url.h"
#include "state/unsigned_decimal.h"

namespace zolta {

namespace {

// What the server asks for when it limits requests without saying how long to wait.
constexpr std::uint64_t DEFAULT_RETRY_AFTER_SECONDS = 5;

// Joins the lambdas into one visitor, so std::visit picks by the alternative held. An alternative
// added to Kind without a lambda here fails to compile.
template<typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}

std::string AccountApiError::display_text() const
{
    return std::visit(Overloaded {
                          [](RateLimited const& limited) {
                              return fmt::format("Quá nhiều yêu cầu — thử lại sau {} giây.", limited.seconds);
                          },
                          [](SessionExpired const&) {
                              return std::string("Phiên đăng nhập đã hết hạn — hãy đăng nhập lại.");
                          },
                          [](Network const& network) {
                              return fmt::format("Không kết nối được máy chủ tài khoản: {}", network.detail);
                          },
                          [](Server const& server) {
                              return fmt::format("Máy chủ tài khoản báo lỗi: {}", server.detail);
                          },
                      },
        m_kind);
}

AccountApiError map_account_error_response(int status, std::optional<std::string> const& error_code,
    std::optional<std::uint64_t> retry_after)
{
    // 401 and 429 return before the error code is looked at, so a code in their bodies does not
    // reach the user.
    if (status == 401)
        return AccountApiError(AccountApiError::SessionExpired {});
    if (status == 429)
        return AccountApiError(AccountApiError::RateLimited { retry_after.value_or(DEFAULT_RETRY_AFTER_SECONDS) });
    if (error_code)
        return AccountApiError(AccountApiError::Server { fmt::format("{}: {}", http_status_text(status), *error_code) });
    return AccountApiError(AccountApiError::Server { fmt::format("HTTP {}", http_status_text(status)) });
}

std::optional<std::uint64_t> parse_retry_after_seconds(std::optional<std::string_view> header_value)
{
    // An absent header and an unusable one both give nothing, which for a 429 ends as the default
    // of 5 seconds.
    if (!header_value || !auth::is_visible_header_text(*header_value))
        return std::nullopt;
    return parse_unsigned_decimal(*header_value);
}

std::optional<std::string> account_error_code(std::string_view body)
{
    // A body that is not JSON, such as a proxy's HTML page, gives no code instead of a failure, so
    // the caller can still classify the reply by its status.
    auto parsed = json::parse_json(body, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto found = parsed->find("error");
    if (found == parsed->end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The cookie store is held by reference and must outlive the client.
AccountApiClient::AccountApiClient(std::string base_url, auth::SessionCookieStore& cookies,
    std::chrono::milliseconds time_limit)
    : m_base_url(std::move(base_url))
    , m_cookies(cookies)
    , m_time_limit(time_limit)
{
}

AccountApiError AccountApiClient::invalid_reply(std::string_view detail)
{
    return AccountApiError(AccountApiError::Server { fmt::format("Phản hồi không hợp lệ: {}", detail) });
}

AccountResult<std::string> AccountApiClient::exchange(HttpMethod method, std::string_view path,
    std::string const& cookie, nlohmann::json const* body) const
{
    HttpRequest request;
    request.method = method;
    request.url = fmt::format("{}{}", m_base_url, path);
    request.set_header("Cookie", cookie);
    if (body)
        request.set_json_body(*body);
    request.timeout = m_time_limit;
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;

    // Without a reply there are no headers either, so this path leaves the cookie store alone.
    auto reply = http_send_head_first(request);
    if (!reply)
        return std::unexpected(AccountApiError(AccountApiError::Network { reply.error().message }));
    return accept_response(cookie, *reply);
}

AccountResult<std::string> AccountApiClient::accept_response(std::string_view cookie, HeadFirstReply const& reply) const
{
    // The cookie first, whatever the status and whether or not the body came whole.
    m_cookies.adopt_rotated(cookie, reply.response.headers);
    if (reply.response.is_success()) {
        auto body = reply.body();
        if (!body)
            return std::unexpected(invalid_reply(body.error()));
        // The caller gets a string of its own, since in exchange() the reply is a local that ends
        // on return.
        return std::string(*body);
    }
    // A body cut off carries no error code; the status and Retry-After still stand.
    auto retry_after = parse_retry_after_seconds(reply.response.header("Retry-After"));
    return std::unexpected(
        map_account_error_response(reply.response.status, account_error_code(reply.response.body), retry_after));
}

}
