#pragma once

// The account server's notices for the notification bell: the public feed for a signed-out user, the account
// feed (with read marks and the unread count) for a signed-in one, and marking notices as read. Nothing is
// kept between calls; the unread count is always the server's. These calls neither adopt a renewed session
// cookie nor read server error codes: a refused session shows only as the status 401.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "account/session_cookie.h"
#include "core/result.h"
#include "json/record.h"
#include "net/http_client.h"

namespace zolta {

struct NotificationItem {
    std::string id;
    std::string kind;
    std::string title;
    std::string body;
    std::optional<std::string> link;
    std::string created_at;
    bool read { false };

    static constexpr std::string_view json_name = "NotificationItem";
    static constexpr auto json_fields()
    {
        using R = NotificationItem;
        return json::fields(json::required("id", &R::id), json::required("kind", &R::kind),
            json::required("title", &R::title), json::required("body", &R::body), json::optional("link", &R::link),
            json::required("created_at", &R::created_at), json::optional("read", &R::read));
    }
    bool operator==(NotificationItem const&) const = default;
};

// What get_notifications answers: the account feed (account true) or the public one (unread_count 0).
struct NotificationList {
    bool account { false };
    std::int64_t unread_count { 0 };
    std::vector<NotificationItem> items;

    static constexpr std::string_view json_name = "NotificationList";
    static constexpr auto json_fields()
    {
        using R = NotificationList;
        return json::fields(json::required("account", &R::account), json::required("unread_count", &R::unread_count),
            json::required("items", &R::items));
    }
    bool operator==(NotificationList const&) const = default;
};

namespace notifications {

inline constexpr std::chrono::milliseconds TIME_LIMIT { 10'000 };
inline constexpr std::string_view PUBLIC_FEED_PATH = "/api/public/notifications";
inline constexpr std::string_view ACCOUNT_FEED_PATH = "/api/account/notifications";
inline constexpr std::string_view MARK_READ_PATH = "/api/account/notifications/read";
inline constexpr std::size_t FEED_LIMIT = 50;
inline constexpr std::size_t MAX_MARKED_IDS = 100;

struct PublicResponse {
    std::vector<NotificationItem> items;

    static constexpr std::string_view json_name = "PublicResponse";
    static constexpr auto json_fields() { return json::fields(json::required("items", &PublicResponse::items)); }
    bool operator==(PublicResponse const&) const = default;
};

struct AccountResponse {
    std::vector<NotificationItem> items;
    std::int64_t unread_count { 0 };

    static constexpr std::string_view json_name = "AccountResponse";
    static constexpr auto json_fields()
    {
        using R = AccountResponse;
        return json::fields(json::required("items", &R::items), json::required("unread_count", &R::unread_count));
    }
    bool operator==(AccountResponse const&) const = default;
};

struct MarkReadResponse {
    std::int64_t unread_count { 0 };

    static constexpr std::string_view json_name = "MarkReadResponse";
    static constexpr auto json_fields() { return json::fields(json::required("unread_count", &MarkReadResponse::unread_count)); }
    bool operator==(MarkReadResponse const&) const = default;
};

// The outcome of one request, each case mapped by its caller.
struct NoReply {
    std::string detail;
};
struct RefusedStatus {
    int status;
};
struct UnreadableReply {
    std::string detail;
};
template<typename T>
using SendOutcome = std::variant<T, NoReply, RefusedStatus, UnreadableReply>;

// Sends one prepared request and reads a 2xx body as T.
template<json::JsonRecord T>
SendOutcome<T> send_json(HttpRequest const& request);

// A request carrying the session cookie the way the store's client does: the Cookie header is left out when
// the text holds a control character (it would not be a valid header), and sent even when empty.
HttpRequest cookie_request(HttpMethod method, std::string url, std::string_view cookie);

// The public feed, never with a cookie.
Result<NotificationList> fetch_public(std::string_view base_url);
// The account feed with the cookie, as its raw outcome.
SendOutcome<AccountResponse> fetch(std::string_view base_url, std::string_view cookie);
// POST of {"all": true} or {"ids": [...]} with the cookie.
SendOutcome<MarkReadResponse> mark_read(std::string_view base_url, std::string_view cookie, nlohmann::json const& body);

// The commands. The stored cookie is read through `cookies`; the base address is read anew for each call.
Result<NotificationList> get_notifications(auth::SessionCookieStore& cookies);
Result<std::int64_t> mark_notifications_read(auth::SessionCookieStore& cookies, std::vector<std::string> const& ids,
    bool all);

}

}

ZOLTA_JSON_DECLARE_RECORD(zolta::NotificationItem)
ZOLTA_JSON_DECLARE_RECORD(zolta::NotificationList)
ZOLTA_JSON_DECLARE_RECORD(zolta::notifications::PublicResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::notifications::AccountResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::notifications::MarkReadResponse)
