// Notices: the public feed (no read marks, so its items carry no "read"), the account feed with the caller's
// read marks and unread count, and marking notices as read. Both feeds honour the query "limit". The notices
// are fixed: three of them, the newest first, one without a link.
//
//   GET  /api/public/notifications?limit=N            {items}
//   GET  /api/account/notifications?limit=N  (cookie) {items, unread_count}; 401 without a valid session
//   POST /api/account/notifications/read     (cookie) {"all": true} or {"ids": [...]} -> {unread_count}

#include "standin_account_server.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace account_standin {

namespace {

// The texts are C strings so that the table can be constexpr. Only the link may be null, which
// notice_json turns into a JSON null.
struct Notice {
    char const* id;
    char const* kind;
    char const* title;
    char const* body;
    char const* link;
    char const* created_at;
};

// The feeds take items from the front, so a new notice belongs at the top. The ids are what the
// read marks are stored under, so they must stay distinct.
constexpr Notice NOTICES[] = {
    { "n_3", "release", "Zolta 0.3.15", "Bản mới sửa lỗi chạy flow.", "https://example.com/releases/0.3.15",
        "2026-12-10T08:00:00Z" },
    { "n_2", "store", "Flow mới trên Kho", "Có thêm flow tạo ảnh.", nullptr, "2026-12-05T08:00:00Z" },
    { "n_1", "info", "Chào mừng", "Cảm ơn bạn đã dùng Zolta.", nullptr, "2026-12-01T08:00:00Z" },
};

// from_chars leaves the limit untouched when it reads no number or one too large, so "abc", "-1"
// and an empty text all give the whole table. "2x" gives 2, "0" gives an empty feed, and "99" is
// held to the 3 notices, which keeps the feeds' indexes inside the table.
std::size_t requested_limit(HttpRequest const& request)
{
    auto text = request.query_value("limit");
    std::size_t limit = std::size(NOTICES);
    if (text)
        std::from_chars(text->data(), text->data() + text->size(), limit);
    return std::min(limit, std::size(NOTICES));
}

// The link is tested before the conversion because a JSON text cannot be built from a null
// pointer.
nlohmann::json notice_json(Notice const& notice)
{
    return { { "id", notice.id }, { "kind", notice.kind }, { "title", notice.title }, { "body", notice.body },
        { "link", notice.link ? nlohmann::json(notice.link) : nlohmann::json(nullptr) },
        { "created_at", notice.created_at } };
}

// Counts over the whole table whatever limit the feed was asked for: with limit=1 a new user gets
// one item and an unread_count of 3.
std::int64_t unread_count(AccountStandin& standin, std::string const& email)
{
    std::int64_t unread = 0;
    for (auto const& notice : NOTICES)
        unread += standin.notice_read(email, notice.id) ? 0 : 1;
    return unread;
}

// Empty both when the request has no session cookie and when the session is unknown, so callers
// answer 401 for either.
std::optional<Account> signed_in_account(AccountStandin& standin, HttpRequest const& request)
{
    auto session = session_of(request);
    return session ? standin.accounts.account_of_session(*session) : std::nullopt;
}

}

void register_notification_routes(HttpRouter& router, AccountStandin& standin)
{
    add_route(router, standin, "GET", "/api/public/notifications", [](HttpRequest const& request, RouteScript const*) {
        auto items = nlohmann::json::array();
        for (std::size_t index = 0; index < requested_limit(request); ++index)
            items.push_back(notice_json(NOTICES[index]));
        return json_reply(200, { { "items", std::move(items) } });
    });

    add_route(router, standin, "GET", "/api/account/notifications",
        [&standin](HttpRequest const& request, RouteScript const*) {
            auto account = signed_in_account(standin, request);
            if (!account)
                return error_reply(401, "unauthorized");
            auto items = nlohmann::json::array();
            for (std::size_t index = 0; index < requested_limit(request); ++index) {
                auto item = notice_json(NOTICES[index]);
                item["read"] = standin.notice_read(account->email, NOTICES[index].id);
                items.push_back(std::move(item));
            }
            return json_reply(200, { { "items", std::move(items) }, { "unread_count", unread_count(standin, account->email) } });
        });

    add_route(router, standin, "POST", "/api/account/notifications/read",
        [&standin](HttpRequest const& request, RouteScript const*) {
            auto account = signed_in_account(standin, request);
            if (!account)
                return error_reply(401, "unauthorized");
            auto body = json_object_body(request);
            if (!body)
                return error_reply(400, "invalid_body");
            // The mere presence of both members is refused, even with "all": false.
            if (body->contains("all") && body->contains("ids"))
                return error_reply(400, "all_and_ids");
            // With {"all": false} the request falls to the branch below and is refused there for
            // want of "ids".
            if (body->value("all", false)) {
                for (auto const& notice : NOTICES)
                    standin.mark_notice_read(account->email, notice.id);
            } else {
                auto ids = body->find("ids");
                if (ids == body->end() || !ids->is_array() || ids->empty() || ids->size() > 100)
                    return error_reply(400, "invalid_ids");
                // Entries that are no text are skipped, not refused. An id matching no notice is
                // stored but changes no count, since unread_count walks the table: for a new user
                // ["n_3", "x", 7] leaves 2 unread.
                for (auto const& id : *ids) {
                    if (id.is_string())
                        standin.mark_notice_read(account->email, id.get<std::string>());
                }
            }
            return json_reply(200, { { "unread_count", unread_count(standin, account->email) } });
        });
}

}
