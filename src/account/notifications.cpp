/*
 * Fetches notices from the account server and marks them as read, turning each HTTP exchange into
 * either a typed record or one of three failure cases. Requests pass through send_json, whose
 * variant result lets callers treat a 401 on its own before the other failures become messages.
 * Reading falls back to the public feed when there is no usable session, while marking needs one
 * and reports an error instead. No state is held here, so calls depend only on the cookie store
 * and the current base address.
 */
#include "account/notifications.h"

#include <nlohmann/json.hpp>

#include "json/record_codec.h"
#include "net/head_first_reply.h"
#include "net/http_status.h"
#include "state/account_api_base_url.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::NotificationItem)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::NotificationList)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::notifications::PublicResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::notifications::AccountResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::notifications::MarkReadResponse)

namespace zolta::notifications {

namespace {

// With FEED_LIMIT at 50, the public path gives a URL ending in
// "/api/public/notifications?limit=50".
std::string feed_url(std::string_view base_url, std::string_view path)
{
    return fmt::format("{}{}?limit={}", base_url, path, FEED_LIMIT);
}

// Bytes a header value may hold: tab, visible ASCII and anything from 0x80 up.
bool is_header_value_text(std::string_view value)
{
    // The byte must be unsigned: where char is signed, bytes from 0x80 up would be negative and be
    // refused as control characters. A line feed (0x0A) is refused, and an empty value passes.
    for (unsigned char byte : value) {
        if (byte == '\t' || byte >= 0x80)
            continue;
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

std::string network_error(std::string_view detail)
{
    return fmt::format("Lỗi mạng: {}", detail);
}

std::string unreadable_error(std::string_view detail)
{
    return fmt::format("Không đọc được phản hồi: {}", detail);
}

// Turns a failed outcome into text for the user; a refusal with status 503 becomes "HTTP 503".
// Callers deal with the record first, and with 401 where it has its own meaning.
template<typename T>
struct OutcomeMessages {
    // The message of every case but the record itself and a status that the caller treats on its own.
    static std::string of(SendOutcome<T> const& outcome)
    {
        if (auto const* none = std::get_if<NoReply>(&outcome))
            return network_error(none->detail);
        if (auto const* refused = std::get_if<RefusedStatus>(&outcome))
            return fmt::format("HTTP {}", refused->status);
        if (auto const* unreadable = std::get_if<UnreadableReply>(&outcome))
            return unreadable_error(unreadable->detail);
        // Left for an outcome that holds the record, which callers take out before asking for a
        // message.
        return {};
    }
};

}

// The checks run from the outside in: no reply, then the status, then the body, then its JSON. The
// first that fails decides the case, so a 500 with a broken body is a RefusedStatus, not an
// UnreadableReply.
template<json::JsonRecord T>
SendOutcome<T> send_json(HttpRequest const& request)
{
    auto reply = http_send_head_first(request);
    if (!reply)
        return NoReply { reply.error().message };
    // A refusal is a refusal whatever its body; a success whose body was cut off is unreadable.
    if (!reply->response.is_success())
        return RefusedStatus { reply->response.status };
    auto body = reply->body();
    if (!body)
        return UnreadableReply { body.error() };
    auto record = json::parse_record<T>(*body);
    if (!record)
        return UnreadableReply { record.error() };
    return std::move(*record);
}

// The template's body is visible only in this source file, so other files can link only against
// the types instantiated here. A new reply type needs its own line.
template SendOutcome<PublicResponse> send_json<PublicResponse>(HttpRequest const&);
template SendOutcome<AccountResponse> send_json<AccountResponse>(HttpRequest const&);
template SendOutcome<MarkReadResponse> send_json<MarkReadResponse>(HttpRequest const&);

HttpRequest cookie_request(HttpMethod method, std::string url, std::string_view cookie)
{
    HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.timeout = TIME_LIMIT;
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;
    // A cookie that fails the test does not stop the request; it goes out without the header and
    // the server's answer decides what follows.
    if (is_header_value_text(cookie))
        request.set_header("Cookie", std::string(cookie));
    return request;
}

Result<NotificationList> fetch_public(std::string_view base_url)
{
    HttpRequest request;
    request.url = feed_url(base_url, PUBLIC_FEED_PATH);
    request.timeout = TIME_LIMIT;
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;
    auto outcome = send_json<PublicResponse>(request);
    // The pointer is not const, so the items can be moved out of the outcome instead of copied.
    if (auto* feed = std::get_if<PublicResponse>(&outcome))
        return NotificationList { .account = false, .unread_count = 0, .items = std::move(feed->items) };
    return fail(OutcomeMessages<PublicResponse>::of(outcome));
}

SendOutcome<AccountResponse> fetch(std::string_view base_url, std::string_view cookie)
{
    return send_json<AccountResponse>(cookie_request(HttpMethod::Get, feed_url(base_url, ACCOUNT_FEED_PATH), cookie));
}

SendOutcome<MarkReadResponse> mark_read(std::string_view base_url, std::string_view cookie, nlohmann::json const& body)
{
    auto request = cookie_request(HttpMethod::Post, fmt::format("{}{}", base_url, MARK_READ_PATH), cookie);
    request.set_json_body(body);
    return send_json<MarkReadResponse>(request);
}

// Can send two requests in turn, the account feed and then the public one, each with its own
// ten-second timeout. Only a 401 leads to the second; a 403 or a network failure is returned as an
// error, so the bell does not pass off public notices as the account's.
Result<NotificationList> get_notifications(auth::SessionCookieStore& cookies)
{
    auto const base_url = account_api_base_url();
    // A keychain that cannot be read counts as signed out: the bell still shows the public notices.
    auto cookie = cookies.load();
    if (!cookie || !*cookie)
        return fetch_public(base_url);

    auto outcome = fetch(base_url, **cookie);
    if (auto* feed = std::get_if<AccountResponse>(&outcome))
        return NotificationList { .account = true, .unread_count = feed->unread_count, .items = std::move(feed->items) };
    // A session the server no longer accepts falls back to the public feed; the cookie stays stored.
    if (auto const* refused = std::get_if<RefusedStatus>(&outcome); refused && refused->status == 401)
        return fetch_public(base_url);
    return fail(OutcomeMessages<AccountResponse>::of(outcome));
}

// Unlike get_notifications, a cookie store that fails is an error here, because there is no
// signed-out way to mark notices. The result is the unread count from the server's reply.
Result<std::int64_t> mark_notifications_read(auth::SessionCookieStore& cookies, std::vector<std::string> const& ids,
    bool all)
{
    auto cookie = TRY(cookies.load());
    if (!cookie)
        return fail("Chưa đăng nhập.");

    nlohmann::json body;
    // With `all` set, the ids are ignored, even an empty or overlong list.
    if (all) {
        body = { { "all", true } };
    } else {
        // Between 1 and 100 ids are accepted; a list of 101 is refused before any request is sent.
        if (ids.empty() || ids.size() > MAX_MARKED_IDS)
            return fail("Danh sách thông báo không hợp lệ.");
        body = { { "ids", ids } };
    }

    auto outcome = mark_read(account_api_base_url(), *cookie, body);
    if (auto const* marked = std::get_if<MarkReadResponse>(&outcome))
        return marked->unread_count;
    // A session the server refuses gets the same message as having no cookie, since both call for
    // signing in again.
    if (auto const* refused = std::get_if<RefusedStatus>(&outcome); refused && refused->status == 401)
        return fail("Chưa đăng nhập.");
    return fail(OutcomeMessages<MarkReadResponse>::of(outcome));
}

}
