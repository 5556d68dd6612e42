/*
 * Pins down what the user reads when signing in fails, and how successful replies and sign-in
 * links are taken apart. Replies are built in memory and handed straight to the functions, so no
 * network is involved. The expected messages are complete texts, which makes these tables the
 * place to update when a wording changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/email_auth.h"
#include "account/google_auth.h"

using namespace zolta;
using namespace zolta::auth;

namespace {

HttpResponse reply(int status, std::string body, std::vector<HttpHeader> headers = {})
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

TEST(DescribeAuthError, MessagesByStatusAndBody)
{
    struct Case {
        HttpResponse reply;
        AuthLabel label;
        std::string expected;
    };
    // A usable text in the body follows the status after a colon; otherwise the message ends with
    // "mã lỗi" and the status. HTML, an array or an empty body take that second form, as does an
    // "error" that is not a string. Status 429 has its own wording, with the label in lower case.
    std::vector<Case> const cases {
        { reply(401, R"({"error":"invalid_credentials"})"), LOGIN_LABEL,
            "Đăng nhập thất bại (401 Unauthorized): invalid_credentials" },
        // `message` only counts when there is no `error` at all.
        { reply(400, R"({"error":42,"message":"bad email"})"), LOGIN_LABEL,
            "Đăng nhập thất bại (mã lỗi 400 Bad Request)." },
        { reply(400, R"({"message":"bad email"})"), LOGIN_LABEL, "Đăng nhập thất bại (400 Bad Request): bad email" },
        { reply(500, "<html>oops</html>"), REGISTER_LABEL, "Đăng ký thất bại (mã lỗi 500 Internal Server Error)." },
        { reply(409, R"(["error"])"), REGISTER_LABEL, "Đăng ký thất bại (mã lỗi 409 Conflict)." },
        { reply(404, ""), PASSWORD_RESET_LABEL, "Yêu cầu đặt lại mật khẩu thất bại (mã lỗi 404 Not Found)." },
        { reply(499, R"({"error":"x"})"), GOOGLE_LOGIN_LABEL, "Đăng nhập Google thất bại (499 <unknown status code>): x" },
        // 429 never reads the body; the wait is shown as sent.
        { reply(429, R"({"error":"x"})", { { "Retry-After", "30" } }), LOGIN_LABEL,
            "Quá nhiều yêu cầu đăng nhập — thử lại sau 30 giây." },
        { reply(429, ""), LOGIN_LABEL, "Quá nhiều yêu cầu đăng nhập — thử lại sau ít phút." },
        { reply(429, "", { { "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT" } }), LOGIN_LABEL,
            "Quá nhiều yêu cầu đăng nhập — thử lại sau Wed, 21 Oct 2015 07:28:00 GMT giây." },
        { reply(429, "", { { "Retry-After", "3\xC3\xA9" } }), LOGIN_LABEL,
            "Quá nhiều yêu cầu đăng nhập — thử lại sau ít phút." },
        { reply(429, ""), GOOGLE_LOGIN_LABEL, "Quá nhiều yêu cầu đăng nhập google — thử lại sau ít phút." },
    };
    // Several cases share a status, so the body is printed too to tell them apart.
    for (auto const& test : cases)
        EXPECT_EQ(describe_auth_error(test.reply, test.label), test.expected) << test.reply.status << " " << test.reply.body;
}

TEST(SignInReplies, OnlyTheFirstVisibleSetCookieCounts)
{
    EXPECT_EQ(first_set_cookie_pair(reply(200, "", { { "Set-Cookie", " zs=1 ; Path=/" }, { "Set-Cookie", "zs=2" } })),
        "zs=1");
    // An unreadable first header is not skipped in favour of the second, unlike in
    // renewed_session_cookie, where the search goes on.
    EXPECT_FALSE(first_set_cookie_pair(reply(200, "", { { "Set-Cookie", "zs=\xC3\xA9" }, { "Set-Cookie", "zs=2" } })));
    EXPECT_FALSE(first_set_cookie_pair(reply(200, "", { { "Set-Cookie", "; Path=/" } })));
    EXPECT_FALSE(first_set_cookie_pair(reply(200, "")));
}

TEST(SignInReplies, RegisterBodyHasANameOnlyWhenGiven)
{
    // The password keeps its outer spaces; trimming it would change what the user typed. Without a
    // name the key is absent, not null.
    EXPECT_EQ(register_body("a@b.example", " pw ", std::nullopt).dump(), R"({"email":"a@b.example","password":" pw "})");
    EXPECT_EQ(register_body("a@b.example", "pw", "An").dump(), R"({"email":"a@b.example","name":"An","password":"pw"})");
}

TEST(GoogleSignInLinks, CallbackToken)
{
    EXPECT_EQ(parse_deep_link_token("zolta://auth/callback?state=s&token=abc").value(), "abc");
    // The query is decoded as a form: "%2B" becomes a plus sign and "+" a space, so "a%2Bb+c"
    // gives "a+b c". Of two tokens the first counts.
    EXPECT_EQ(parse_deep_link_token("zolta://auth/callback?token=a%2Bb+c&token=second").value(), "a+b c");
    // An empty token is still a token; the error below is for a missing parameter.
    EXPECT_EQ(parse_deep_link_token("zolta://auth/callback?token=").value(), "");
    EXPECT_EQ(parse_deep_link_token("zolta://auth/callback?state=s").error(),
        "Thiếu tham số token trong đường dẫn callback đăng nhập.");
    EXPECT_EQ(parse_deep_link_token("zolta://auth/callback").error(),
        "Thiếu tham số token trong đường dẫn callback đăng nhập.");

    // A text that is no URL is named without its query, where the token would be.
    auto invalid = parse_deep_link_token("not a url?token=secret-token");
    ASSERT_FALSE(invalid);
    // The text from "?" on is cut off, so a token cannot reach a message or a log.
    EXPECT_EQ(invalid.error(), "Đường dẫn callback đăng nhập không hợp lệ: not a url");
}

TEST(GoogleSignInLinks, SignInPageAddress)
{
    // The state goes into the address unchanged here, as its letters, digits, "_" and "-" need no
    // escaping.
    EXPECT_EQ(google_sign_in_address("https://api.example", "St4te_-x"),
        "https://api.example/api/account/auth/google?desktop=1&state=St4te_-x");
}

}
