#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account/account_client.h"
#include "state/account_profile.h"
#include "support/file_session_cookies.h"

using namespace zolta;

namespace {

using Server = AccountApiError::Server;

TEST(AccountErrorMapping, StatusDecidesBeforeTheBody)
{
    struct Case {
        int status;
        std::optional<std::string> code;
        std::optional<std::uint64_t> retry_after;
        AccountApiError expected;
    };
    std::vector<Case> const cases {
        // A 401 is an expired session whatever the body says.
        { 401, "invalid_session", std::nullopt, AccountApiError(AccountApiError::SessionExpired {}) },
        { 429, std::nullopt, std::nullopt, AccountApiError(AccountApiError::RateLimited { 5 }) },
        { 429, "slow_down", 120, AccountApiError(AccountApiError::RateLimited { 120 }) },
        { 404, "not_found", std::nullopt, AccountApiError(Server { "404 Not Found: not_found" }) },
        { 404, std::nullopt, std::nullopt, AccountApiError(Server { "HTTP 404 Not Found" }) },
        { 499, std::nullopt, std::nullopt, AccountApiError(Server { "HTTP 499 <unknown status code>" }) },
        { 500, "boom", 30, AccountApiError(Server { "500 Internal Server Error: boom" }) },
    };
    for (auto const& test : cases)
        EXPECT_EQ(map_account_error_response(test.status, test.code, test.retry_after), test.expected) << test.status;
}

TEST(AccountErrorMapping, RetryAfterIsWholeSecondsOnly)
{
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::uint64_t> expected;
    };
    std::vector<Case> const cases {
        { std::nullopt, std::nullopt },
        { "120", 120 },
        { "+30", 30 },
        { "007", 7 },
        { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt },
        { "-5", std::nullopt },
        { " 5", std::nullopt },
        { "5 ", std::nullopt },
        { "++5", std::nullopt },
        { "", std::nullopt },
        { "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt },
        { "1\xC3\xA9", std::nullopt },
    };
    for (auto const& test : cases)
        EXPECT_EQ(parse_retry_after_seconds(test.header), test.expected) << test.header.value_or("(none)");
}

TEST(AccountErrorMapping, ErrorCodeIsTheStringMemberErrorOfAnObject)
{
    EXPECT_EQ(account_error_code(R"({"error":"not_found","message":"x"})"), "not_found");
    for (std::string_view body : { "", "<html>404</html>", R"({"error":7})", R"({"message":"m"})", R"(["error"])",
             R"("error")", R"({"error":null})" })
        EXPECT_FALSE(account_error_code(body)) << body;
}

TEST(AccountErrorMapping, DisplayTexts)
{
    EXPECT_EQ(AccountApiError(AccountApiError::RateLimited { 42 }).display_text(),
        "Quá nhiều yêu cầu — thử lại sau 42 giây.");
    EXPECT_EQ(AccountApiError(AccountApiError::SessionExpired {}).display_text(),
        "Phiên đăng nhập đã hết hạn — hãy đăng nhập lại.");
    auto network = AccountApiError(AccountApiError::Network { "connection refused" }).display_text();
    EXPECT_TRUE(network.ends_with(": connection refused")) << network;
    auto server = AccountApiError(Server { "HTTP 404 Not Found" }).display_text();
    EXPECT_TRUE(server.ends_with(": HTTP 404 Not Found")) << server;
    EXPECT_NE(network, server);
}

// Replies handed to the client as they would arrive, with a stored session of its own.
class AccountReplyTest : public ::testing::Test {
protected:
    static constexpr std::string_view SENT = "zs=old";

    void SetUp() override { ASSERT_TRUE(session.cookies.save(SENT)); }

    static HttpResponse reply(int status, std::string body, std::vector<HttpHeader> headers = {})
    {
        HttpResponse response;
        response.status = status;
        response.body = std::move(body);
        response.headers = std::move(headers);
        return response;
    }

    AccountResult<AccountProfile> handle(HttpResponse const& response)
    {
        AccountApiClient client("http://127.0.0.1:9", session.cookies);
        return client.handle_response<AccountProfile>(SENT, response);
    }

    std::optional<std::string> stored() { return session.cookies.load().value_or(std::nullopt); }

    FileSessionCookies session;
};

TEST_F(AccountReplyTest, ProfileReplies)
{
    auto full = handle(reply(200, R"({"id":"u1","email":"a@b.example","name":"An","plan":"pro"})"));
    ASSERT_TRUE(full) << full.error().display_text();
    EXPECT_EQ(*full, (AccountProfile { .id = "u1", .email = "a@b.example", .name = "An" }));

    for (std::string_view body : { R"({"id":"u1","email":"e"})", R"({"id":"u1","email":"e","name":null})" }) {
        auto nameless = handle(reply(200, std::string(body)));
        ASSERT_TRUE(nameless) << body;
        EXPECT_FALSE(nameless->name) << body;
    }

    for (std::string_view body : { R"({"id":"u1"})", "not json", "" }) {
        auto invalid = handle(reply(200, std::string(body)));
        ASSERT_FALSE(invalid) << body;
        auto const* server = std::get_if<Server>(&invalid.error().kind());
        ASSERT_TRUE(server) << body;
        EXPECT_TRUE(server->detail.starts_with("Phản hồi không hợp lệ: ")) << server->detail;
    }
}

TEST_F(AccountReplyTest, FailedRepliesAreClassifiedAndKeepTheSession)
{
    auto expired = handle(reply(401, R"({"error":"expired"})"));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), AccountApiError(AccountApiError::SessionExpired {}));
    EXPECT_EQ(stored(), SENT);

    auto limited = handle(reply(429, "", { { "Retry-After", "+30" } }));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), AccountApiError(AccountApiError::RateLimited { 30 }));

    auto html = handle(reply(404, "<html>nope</html>"));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error(), AccountApiError(Server { "HTTP 404 Not Found" }));
}

TEST_F(AccountReplyTest, RenewedCookieIsAdoptedWhateverTheStatus)
{
    for (int status : { 200, 401, 500 }) {
        ASSERT_TRUE(session.cookies.save(SENT));
        auto renewed = fmt::format("zs=new{}", status);
        (void)handle(reply(status, R"({"id":"u1","email":"e"})", { { "Set-Cookie", renewed + "; Path=/; HttpOnly" } }));
        EXPECT_EQ(stored(), renewed) << status;
    }
}

}
