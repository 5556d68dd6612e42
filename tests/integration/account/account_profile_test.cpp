/*
 * Runs the account profile read and rename calls against a local HTTP server, and checks the
 * request sent, the value or message returned and the cookie left in storage. Each test starts
 * signed out, with a server and cookie storage of its own; sign_in_as registers an account and
 * logs in, so that the calls after it find a stored cookie. Where a special reply is wanted,
 * script lays it down for a route before the call that is to receive it. Messages are compared
 * with the Vietnamese texts shown to the user, so rewording them in the application breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "account/account_profile_service.h"
#include "account_server_fixture.h"
#include "state/account_api_base_url.h"

using namespace zolta;
using namespace zolta::account;
using Json = nlohmann::json;

namespace {

class AccountProfileTest : public AccountServerFixture {
protected:
    // Registers before logging in, because the login needs an account the server knows. A failed
    // ASSERT returns from this helper but not from the test that called it, which then goes on
    // without a stored cookie.
    void sign_in_as(std::string const& email)
    {
        seed_account(email, "password1");
        ASSERT_TRUE(auth::login_email(email, "password1", sign_in()));
    }
};

TEST_F(AccountProfileTest, WithoutASessionNothingIsSent)
{
    EXPECT_EQ(get_account_profile(session.cookies).error(), "Chưa đăng nhập.");
    EXPECT_EQ(update_account_name(session.cookies, "An").error(), "Chưa đăng nhập.");
    // The empty request log shows that both calls gave up before reaching the network, rather than
    // being refused by the server.
    EXPECT_TRUE(server->requests_to(ACCOUNT_PROFILE_PATH).empty());
}

TEST_F(AccountProfileTest, ReadAndRenameWithTheStoredCookie)
{
    sign_in_as("me@example.com");
    auto cookie = stored_cookie();
    ASSERT_TRUE(cookie);

    auto profile = get_account_profile(session.cookies);
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(profile->email, "me@example.com");
    EXPECT_FALSE(profile->name) << "an account registered without a name has a null name";
    // The id is made by the server, so it is copied from the reply. The comparison as text also
    // fixes the key order and that an absent name is written as null, not left out.
    EXPECT_EQ(zolta::json::to_json_text(*profile), fmt::format(R"({{"id":"{}","email":"me@example.com","name":null}})", profile->id));
    auto sent = server->requests_to(ACCOUNT_PROFILE_PATH);
    // The registration and login of sign_in_as went to other paths, so this log holds just the one
    // read.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(StandinAccountServer::header_of(sent[0], "Cookie"), *cookie);

    // Blanks and the tab around the name are trimmed while the inner space stays, both in the body
    // sent and in the name returned.
    auto renamed = update_account_name(session.cookies, "  Mai Lan \t");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->name, "Mai Lan");
    // Reads and renames share one path, so the log now holds both and the rename is its last
    // entry.
    EXPECT_EQ(Json::parse(server->requests_to(ACCOUNT_PROFILE_PATH).back()["body"].get<std::string>()),
        (Json { { "name", "Mai Lan" } }));

    // A name of blanks is sent as an empty string. Registration differs: there a blank name is
    // left out of the body.
    auto blank = update_account_name(session.cookies, "   ");
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(Json::parse(server->requests_to(ACCOUNT_PROFILE_PATH).back()["body"].get<std::string>()),
        (Json { { "name", "" } }));
}

TEST_F(AccountProfileTest, RepliesThatAreNotAProfile)
{
    sign_in_as("me@example.com");
    // Status 200 and well-formed JSON, but no email, so the refusal can come only from the check
    // of the profile's fields.
    script({ { "route", "GET /api/account/me" }, { "status", 200 }, { "json", { { "id", "u_1" } } } });
    auto missing_email = get_account_profile(session.cookies);
    ASSERT_FALSE(missing_email);
    EXPECT_NE(missing_email.error().find(": Phản hồi không hợp lệ: "), std::string::npos) << missing_email.error();

    script({ { "route", "GET /api/account/me" }, { "status", 503 }, { "json", { { "error", "maintenance" } } } });
    // The body is readable here, so its error text follows the status. When the body is cut off,
    // the message ends after the status instead.
    EXPECT_NE(get_account_profile(session.cookies).error().find(": 503 Service Unavailable: maintenance"),
        std::string::npos);

    script({ { "route", "PUT /api/account/me" }, { "status", 429 }, { "headers", { { "Retry-After", "12" } } } });
    EXPECT_EQ(update_account_name(session.cookies, "x").error(), "Quá nhiều yêu cầu — thử lại sau 12 giây.");
}

TEST_F(AccountProfileTest, AnExpiredSessionIsReportedButKept)
{
    // A cookie the server did not issue brings the expired-session answer without a scripted
    // reply.
    ASSERT_TRUE(session.cookies.save("zolta_session=no-longer-valid"));
    EXPECT_FALSE(auth::session_expired());
    EXPECT_EQ(get_account_profile(session.cookies).error(), "Phiên đăng nhập đã hết hạn — hãy đăng nhập lại.");
    EXPECT_EQ(update_account_name(session.cookies, "x").error(), "Phiên đăng nhập đã hết hạn — hãy đăng nhập lại.");
    // Expiry is recorded in the flag alone; the stored cookie stays until a new sign-in replaces
    // it.
    EXPECT_EQ(stored_cookie(), "zolta_session=no-longer-valid");
    EXPECT_TRUE(auth::session_expired());

    // A new sign-in ends the notice.
    sign_in_as("back@example.com");
    EXPECT_FALSE(auth::session_expired());
}

TEST_F(AccountProfileTest, ARenewedSessionIsAdoptedAndUsedNext)
{
    sign_in_as("me@example.com");
    auto first = stored_cookie();
    script({ { "route", "GET /api/account/me" }, { "rotate_session", true } });
    ASSERT_TRUE(get_account_profile(session.cookies));
    auto renewed = stored_cookie();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(renewed->starts_with("zolta_session="));

    ASSERT_TRUE(update_account_name(session.cookies, "An"));
    // The rename carries the cookie taken from the previous reply, which shows that the renewed
    // value, not the one from the login, is used for the next request.
    EXPECT_EQ(StandinAccountServer::header_of(server->requests_to(ACCOUNT_PROFILE_PATH).back(), "Cookie"), *renewed);
}

TEST_F(AccountProfileTest, ARepliesHeadCountsWhenItsBodyIsCutOff)
{
    sign_in_as("me@example.com");
    // Every reply below renews the session and then drops its connection a few bytes into the body.
    auto cut_reply = [](int status, Json body, std::string const& renewed, Json extra_headers = Json::array()) {
        // Headers are given as a list of name and value pairs, so that the extra ones can be
        // appended after the session cookie.
        Json headers = Json::array({ Json::array({ "Set-Cookie", "zolta_session=" + renewed + "; Path=/" }) });
        for (auto const& header : extra_headers)
            headers.push_back(header);
        return Json { { "route", "GET /api/account/me" }, { "status", status }, { "json", std::move(body) },
            { "headers", std::move(headers) }, { "cut_after", 3 } };
    };

    // The wait of 30 seconds stands in the headers, which arrive before the body, so the cut does
    // not affect the message.
    script(cut_reply(429, { { "error", "slow_down" } }, "after-429", Json::array({ Json::array({ "Retry-After", "30" }) })));
    EXPECT_EQ(get_account_profile(session.cookies).error(), "Quá nhiều yêu cầu — thử lại sau 30 giây.");
    EXPECT_EQ(stored_cookie(), "zolta_session=after-429");

    script(cut_reply(503, { { "error", "maintenance" } }, "after-503"));
    auto refused = get_account_profile(session.cookies);
    ASSERT_FALSE(refused);
    // The word "maintenance" was lost with the body, so the message falls back to the status.
    EXPECT_TRUE(refused.error().ends_with(": HTTP 503 Service Unavailable")) << refused.error();
    EXPECT_EQ(stored_cookie(), "zolta_session=after-503");

    script(cut_reply(200, { { "id", "u_1" }, { "email", "me@example.com" }, { "name", nullptr } }, "after-200"));
    // A 200 reply is of no use without its body, so the read fails, yet the cookie from its
    // headers is still stored.
    auto unreadable = get_account_profile(session.cookies);
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().find(": Phản hồi không hợp lệ: "), std::string::npos) << unreadable.error();
    EXPECT_EQ(stored_cookie(), "zolta_session=after-200");
}

TEST_F(AccountProfileTest, ARepliesHeadCountsWhenItsBodyIsOverTheCap)
{
    sign_in_as("me@example.com");
    // Every reply renews the session and announces a body one byte past the client's cap, whose JSON would read.
    struct Case {
        int status;
        Json body;
        Json extra_headers;
        // The whole message for the failing statuses, but just its ending for 200, where the text
        // between prefix and ending is not compared.
        std::string error;
    };
    std::string const expired = "Phiên đăng nhập đã hết hạn — hãy đăng nhập lại.";
    std::vector<Case> const cases {
        { 401, { { "error", "session_expired" } }, Json::array(), expired },
        { 429, { { "error", "slow_down" } }, Json::array({ Json::array({ "Retry-After", "7" }) }),
            "Quá nhiều yêu cầu — thử lại sau 7 giây." },
        { 503, { { "error", "maintenance" } }, Json::array(), "Máy chủ tài khoản báo lỗi: HTTP 503 Service Unavailable" },
        { 200, { { "id", "u_1" }, { "email", "me@example.com" }, { "name", nullptr } }, Json::array(),
            fmt::format("is larger than {} bytes", ACCOUNT_REPLY_MAX_BYTES) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.status);
        // Each case renews to a value of its own, such as after-429, so a cookie left by the case
        // before cannot pass for this one.
        auto const renewed = fmt::format("zolta_session=after-{}", test.status);
        Json headers = Json::array({ Json::array({ "Set-Cookie", renewed + "; Path=/" }) });
        for (auto const& header : test.extra_headers)
            headers.push_back(header);
        script({ { "route", "GET /api/account/me" }, { "status", test.status }, { "json", test.body },
            { "headers", std::move(headers) }, { "pad_to", ACCOUNT_REPLY_MAX_BYTES + 1 } });
        // The 401 case runs first and raises the flag; without this reset it could still be up
        // when the next case checks it.
        auth::set_session_expired(false);
        auto const profile = get_account_profile(session.cookies);
        ASSERT_FALSE(profile);
        if (test.status == 200)
            EXPECT_TRUE(profile.error().starts_with("Máy chủ tài khoản báo lỗi: Phản hồi không hợp lệ: ")
                && profile.error().ends_with(test.error))
                << profile.error();
        else
            EXPECT_EQ(profile.error(), test.error);
        EXPECT_EQ(auth::session_expired(), test.status == 401);
        EXPECT_EQ(stored_cookie(), renewed) << "the renewed session was dropped";
    }
}

TEST_F(AccountProfileTest, ASilentServerEndsInANetworkErrorAtTheTimeLimit)
{
    sign_in_as("me@example.com");
    // The delay of 30 seconds is a hundred times the client's limit of 300 ms, so it is the client
    // that ends the call.
    script({ { "route", "GET /api/account/me" }, { "delay_ms", 30000 } });
    // The limit is shortened for the test; the application's is AccountApiClient::TIME_LIMIT.
    AccountApiClient client(server->base_url(), session.cookies, std::chrono::milliseconds(300));
    // get_profile takes the client as an argument, which is how the shortened limit gets in.
    auto profile = get_profile(client, *stored_cookie());
    ASSERT_FALSE(profile);
    EXPECT_TRUE(profile.error().starts_with("Không kết nối được máy chủ tài khoản: ")) << profile.error();
    EXPECT_EQ(AccountApiClient::TIME_LIMIT, std::chrono::seconds(10));
}

TEST_F(AccountProfileTest, UnreachableServer)
{
    // Some cookie has to be stored, or the call would stop at the not-signed-in message without
    // trying to connect.
    ASSERT_TRUE(session.cookies.save("zolta_session=x"));
    environment.set("ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:9");
    auto profile = get_account_profile(session.cookies);
    ASSERT_FALSE(profile);
    EXPECT_TRUE(profile.error().starts_with("Không kết nối được máy chủ tài khoản: ")) << profile.error();
}

}
