/*
 * Checks reading the notification feed and marking notices as read, signed in and signed out. The
 * stored cookie decides the path: with none, the public feed is read; with one, the account feed
 * is, and a 401 there falls back to the public feed. Marking as read has no such fallback and
 * needs a session. The tests compare results with the requests the local server recorded, so the
 * place of a "nothing was sent" check among the calls matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/notifications.h"
#include "account_server_fixture.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

class NotificationsTest : public AccountServerFixture {
protected:
    // ASSERT_TRUE returns from the enclosing function, so this helper has to return void. The
    // account must be seeded before the login can succeed.
    void sign_in_as_lan()
    {
        seed_account("lan@example.com", "password1");
        ASSERT_TRUE(auth::login_email("lan@example.com", "password1", sign_in()));
    }

    std::vector<Json> sent_to(std::string_view path) const { return server->requests_to(path); }
};

TEST_F(NotificationsTest, SignedOutGetsThePublicFeed)
{
    auto list = notifications::get_notifications(session.cookies);
    ASSERT_TRUE(list) << list.error();
    EXPECT_FALSE(list->account);
    // Signed out, the unread count stays 0 even though the notices are delivered with read set to
    // false.
    EXPECT_EQ(list->unread_count, 0);
    ASSERT_EQ(list->items.size(), 3u);
    EXPECT_EQ(list->items[0].link, "https://example.com/releases/0.3.15");
    // The public feed has no read marks, and one notice has no link.
    EXPECT_EQ(json::to_json_text(list->items[1]),
        R"({"id":"n_2","kind":"store","title":"Flow mới trên Kho","body":"Có thêm flow tạo ảnh.","link":null,)"
        R"("created_at":"2026-12-05T08:00:00Z","read":false})");

    auto requests = sent_to(notifications::PUBLIC_FEED_PATH);
    ASSERT_EQ(requests.size(), 1u);
    // The query is recorded as a list of name and value pairs, so this also shows that limit is
    // the sole parameter.
    EXPECT_EQ(requests[0]["query"].dump(), R"([["limit","50"]])");
    EXPECT_EQ(StandinAccountServer::header_of(requests[0], "Cookie"), "");
    EXPECT_TRUE(sent_to(notifications::ACCOUNT_FEED_PATH).empty());
}

TEST_F(NotificationsTest, SignedInReadsAndMarksTheAccountFeed)
{
    sign_in_as_lan();
    auto list = notifications::get_notifications(session.cookies);
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->account);
    EXPECT_EQ(list->unread_count, 3);
    EXPECT_EQ(StandinAccountServer::header_of(sent_to(notifications::ACCOUNT_FEED_PATH).at(0), "Cookie"), *stored_cookie());

    // The result is the number still unread: 3 before, 2 once n_3 is marked.
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, { "n_3" }, false).value(), 2);
    // One hundred ids is the largest list accepted. They all name n_2, so the count drops by one,
    // from 2 to 1.
    auto hundred = std::vector<std::string>(100, "n_2");
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, hundred, false).value(), 1);
    // With `all`, the ids are ignored whatever they hold.
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, std::vector<std::string>(500, "x"), true).value(), 0);

    auto marks = sent_to(notifications::MARK_READ_PATH);
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0]["body"], R"({"ids":["n_3"]})");
    // Duplicates are sent as given; the client does not reduce the hundred ids to one.
    EXPECT_EQ(Json::parse(marks[1]["body"].get<std::string>())["ids"].size(), 100u);
    EXPECT_EQ(marks[2]["body"], R"({"all":true})");

    auto after = notifications::get_notifications(session.cookies);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->unread_count, 0);
    EXPECT_TRUE(after->items[0].read);
}

// Pins the order of the checks: first a stored session, then the list of ids, and the request
// last.
TEST_F(NotificationsTest, MarkReadRefusalsSendNothing)
{
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, {}, false).error(), "Chưa đăng nhập.")
        << "the session comes before the arguments";
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, { "n_1" }, true).error(), "Chưa đăng nhập.");
    // Any stored cookie passes the local session check, even one the server does not know, so the
    // list check can now be reached.
    ASSERT_TRUE(session.cookies.save("zolta_session=stale"));
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, {}, false).error(),
        "Danh sách thông báo không hợp lệ.");
    // One id more than the largest accepted list.
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, std::vector<std::string>(101, "n_1"), false).error(),
        "Danh sách thông báo không hợp lệ.");
    // Has to stay ahead of the next call, which does reach the server.
    EXPECT_TRUE(sent_to(notifications::MARK_READ_PATH).empty());
    // The server refuses the stale session.
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, { "n_1" }, false).error(), "Chưa đăng nhập.");
    // The refusal is reported, but the cookie is not cleared.
    EXPECT_EQ(stored_cookie(), "zolta_session=stale");
}

TEST_F(NotificationsTest, RefusedSessionFallsBackToThePublicFeed)
{
    ASSERT_TRUE(session.cookies.save("zolta_session=expired"));
    auto list = notifications::get_notifications(session.cookies);
    ASSERT_TRUE(list) << list.error();
    EXPECT_FALSE(list->account);
    EXPECT_EQ(stored_cookie(), "zolta_session=expired") << "a 401 leaves the cookie stored";
    // The account feed's 401 leads to exactly one request for the public feed, and its result
    // counts as a success with account set to false.
    EXPECT_EQ(sent_to(notifications::PUBLIC_FEED_PATH).size(), 1u);
}

TEST_F(NotificationsTest, FailedRepliesAndTheirTexts)
{
    sign_in_as_lan();
    struct Case {
        Json script;
        std::string expected_prefix;
    };
    std::vector<Case> const cases {
        // Any other refusal of the account feed is an error; the public feed is not tried.
        { { { "route", "GET /api/account/notifications" }, { "status", 500 }, { "body", "<html>" } }, "HTTP 500" },
        // One notice without `created_at` makes the whole feed unreadable.
        { { { "route", "GET /api/account/notifications" }, { "status", 200 },
              { "json", { { "unread_count", 1 }, { "items", { { { "id", "x" }, { "kind", "k" }, { "title", "t" }, { "body", "b" } } } } } } },
            "Không đọc được phản hồi: " },
        // A key given twice makes it unreadable too.
        { { { "route", "GET /api/account/notifications" }, { "status", 200 },
              { "body", R"({"items": [], "unread_count": 1, "unread_count": 2})" } },
            "Không đọc được phản hồi: " },
    };
    for (auto const& test : cases) {
        script(test.script);
        auto list = notifications::get_notifications(session.cookies);
        ASSERT_FALSE(list) << test.script.dump();
        EXPECT_TRUE(list.error().starts_with(test.expected_prefix)) << list.error();
        // A prefix match alone would let "HTTP 500: <html>" through; this demands the bare status
        // text for the first case and rules it out for the others.
        EXPECT_EQ(list.error() == "HTTP 500", test.expected_prefix == "HTTP 500") << list.error();
    }
    // Checked before the signed-out part below, which does request the public feed.
    EXPECT_TRUE(sent_to(notifications::PUBLIC_FEED_PATH).empty());

    script({ { "route", "POST /api/account/notifications/read" }, { "status", 503 } });
    EXPECT_EQ(notifications::mark_notifications_read(session.cookies, { "n_1" }, false).error(), "HTTP 503");

    // The public feed's own 401 is an error, not another fallback.
    ASSERT_TRUE(session.cookies.clear());
    // With the cookie cleared, the public feed is the first one asked, so this 401 comes from it
    // directly.
    script({ { "route", "GET /api/public/notifications" }, { "status", 401 } });
    EXPECT_EQ(notifications::get_notifications(session.cookies).error(), "HTTP 401");
}

TEST_F(NotificationsTest, NoServerIsANetworkError)
{
    // Replaces the fixture server's address, so both calls below fail to connect.
    environment.set("ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:1");
    auto list = notifications::get_notifications(session.cookies);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("Lỗi mạng: ")) << list.error();
    // Without a stored cookie, marking would stop at the missing session and never try the
    // network.
    ASSERT_TRUE(session.cookies.save("zolta_session=any"));
    EXPECT_TRUE(notifications::mark_notifications_read(session.cookies, { "n_1" }, false).error().starts_with("Lỗi mạng: "));
}

}
