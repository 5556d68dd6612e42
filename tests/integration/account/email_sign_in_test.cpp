/*
 * Drives email registration, login, password reset and the Google hand-off against a local server,
 * and checks what is sent, stored and reported. When a sign-in succeeds, its session cookie is
 * stored and then passed to the after_sign_in callback, which the fixture records in
 * signed_in_with. When one fails, the user gets a message and both the storage and that record
 * must stay as they were. Scripted replies are laid down for a route before the call that is to
 * receive them. The last tests end calls through the time limit and the stop token of the sign-in
 * context.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "account/email_auth.h"
#include "account/google_auth.h"
#include "account_server_fixture.h"
#include "state/account_api_base_url.h"

using namespace zolta;
using namespace zolta::auth;
using Json = nlohmann::json;

namespace {

class EmailSignInTest : public AccountServerFixture { };

TEST_F(EmailSignInTest, RegisterThenSignInStoresTheSessionAndRunsWhatFollows)
{
    // The email and the name are trimmed, but the password is sent as typed, since blanks may be
    // part of it.
    ASSERT_TRUE(register_email("  new@example.com ", " secret pw ", "  Lan  ", sign_in()));
    auto registered = stored_cookie();
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->starts_with("zolta_session=")) << "stored without attributes";
    EXPECT_EQ(registered->find(';'), std::string::npos);
    // only_body_sent_to also checks that the path received exactly one request.
    EXPECT_EQ(only_body_sent_to(REGISTER_PATH),
        (Json { { "email", "new@example.com" }, { "password", " secret pw " }, { "name", "Lan" } }));

    ASSERT_TRUE(login_email(" new@example.com", " secret pw ", sign_in()));
    auto signed_in = stored_cookie();
    ASSERT_TRUE(signed_in);
    // The login gives a session different from the one made at registration, and it replaces that
    // one in storage.
    EXPECT_NE(*signed_in, *registered);
    EXPECT_EQ(only_body_sent_to(LOGIN_PATH), (Json { { "email", "new@example.com" }, { "password", " secret pw " } }));
    // The callback ran once for each sign-in, in order, with the same text that was stored.
    EXPECT_EQ(signed_in_with, (std::vector<std::string> { *registered, *signed_in }));
    // The session lives in the file of this test's storage.
    EXPECT_NE(read_file(session.secrets_file()).value_or("").find("\"account-session\""), std::string::npos);
}

TEST_F(EmailSignInTest, RegistrationWithABlankNameSendsNoName)
{
    // A name of blanks and no name at all must lead to the same body, one without the key.
    for (std::optional<std::string> name : { std::optional<std::string>("   "), std::optional<std::string>() }) {
        // Storage of its own for each round. The callback in the context is left empty, which a
        // sign-in accepts.
        FileSessionCookies fresh;
        // The addresses differ, n1 for the blank name and n2 for the absent one, because a second
        // registration of the same address would be refused as taken.
        ASSERT_TRUE(register_email(fmt::format("n{}@example.com", name ? 1 : 2), "password1", name,
            { .cookies = fresh.cookies, .after_sign_in = {}, .stop = {} }));
    }
    auto sent = server->requests_to(REGISTER_PATH);
    ASSERT_EQ(sent.size(), 2u);
    for (auto const& request : sent)
        EXPECT_FALSE(Json::parse(request["body"].get<std::string>()).contains("name")) << request["body"];
}

TEST_F(EmailSignInTest, FailedRepliesGiveTheUsersMessageAndKeepTheEarlierSession)
{
    // A session from before, so that a failed login that cleared or replaced it would show at the
    // end of the test.
    ASSERT_TRUE(session.cookies.save("zolta_session=earlier"));
    struct Case {
        Json script;
        std::string expected;
    };
    // The message quotes the body only when it reads as a refusal: with an error of 7 or an HTML
    // page it gives the status alone. A success without a usable cookie counts as a failure too.
    // The list form of the headers is what allows Set-Cookie to appear twice.
    std::vector<Case> const cases {
        { Json::object(), "Đăng nhập thất bại (401 Unauthorized): invalid_credentials" },
        { { { "status", 400 }, { "json", { { "error", 7 }, { "message", "m" } } } },
            "Đăng nhập thất bại (mã lỗi 400 Bad Request)." },
        { { { "status", 500 }, { "body", "<html>down</html>" } },
            "Đăng nhập thất bại (mã lỗi 500 Internal Server Error)." },
        { { { "status", 429 }, { "headers", { { "Retry-After", "30" } } } },
            "Quá nhiều yêu cầu đăng nhập — thử lại sau 30 giây." },
        { { { "status", 429 } }, "Quá nhiều yêu cầu đăng nhập — thử lại sau ít phút." },
        { { { "status", 429 }, { "headers", { { "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT" } } } },
            "Quá nhiều yêu cầu đăng nhập — thử lại sau Wed, 21 Oct 2015 07:28:00 GMT giây." },
        { { { "status", 200 }, { "json", { { "id", "u" }, { "email", "e" } } } },
            "Đăng nhập thành công nhưng máy chủ không trả phiên đăng nhập." },
        // Only the first Set-Cookie counts, and only when it is visible text.
        { { { "status", 200 }, { "json", { { "id", "u" }, { "email", "e" } } },
              { "headers",
                  Json::array({ Json::array({ "Set-Cookie", "zolta_session=caf\xC3\xA9" }),
                      Json::array({ "Set-Cookie", "zolta_session=ok" }) }) } },
            "Đăng nhập thành công nhưng máy chủ không trả phiên đăng nhập." },
    };
    for (auto const& test : cases) {
        // The first case has no script, so the login meets the server's own answer to an unknown
        // account.
        if (!test.script.empty()) {
            auto scripted = test.script;
            scripted["route"] = "POST /api/account/auth/login";
            script(scripted);
        }
        auto failed = login_email("nobody@example.com", "wrong", sign_in());
        ASSERT_FALSE(failed) << test.script;
        EXPECT_EQ(failed.error(), test.expected) << test.script;
    }

    // A reply with a session but without the account's id is refused, and nothing is stored.
    script({ { "route", "POST /api/account/auth/login" }, { "status", 200 }, { "json", { { "email", "e" } } },
        { "headers", { { "Set-Cookie", "zolta_session=new; Path=/" } } } });
    // Status and cookie both look like success here; the check of the body is what refuses the
    // reply, and it has to come before the cookie is stored.
    auto invalid = login_email("nobody@example.com", "wrong", sign_in());
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("Phản hồi đăng nhập không hợp lệ: ")) << invalid.error();
    // The message names the field that is missing, which helps to tell this from a body that is
    // not JSON.
    EXPECT_NE(invalid.error().find("id"), std::string::npos) << invalid.error();

    EXPECT_EQ(stored_cookie(), "zolta_session=earlier");
    EXPECT_TRUE(signed_in_with.empty());
}

TEST_F(EmailSignInTest, RegistrationRefusalsNameTheCall)
{
    // Takes the address at the server without storing a session here, so the empty storage checked
    // below tells about the refused registration.
    seed_account("taken@example.com", "password1");
    auto taken = register_email("taken@example.com", "password1", std::nullopt, sign_in());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Đăng ký thất bại (409 Conflict): email_taken");
    EXPECT_EQ(stored_cookie(), std::nullopt);
}

TEST_F(EmailSignInTest, PasswordResetRequest)
{
    ASSERT_TRUE(request_password_reset("  who@example.com "));
    EXPECT_EQ(only_body_sent_to(FORGOT_PASSWORD_PATH), (Json { { "email", "who@example.com" } }));

    script({ { "route", "POST /api/account/auth/forgot-password" }, { "status", 404 },
        { "json", { { "message", "unknown address" } } } });
    // The body has no error field, so the text comes from its message field. A body with an error
    // of the wrong type, as in the login cases, does not get this far.
    EXPECT_EQ(request_password_reset("who@example.com").error(),
        "Yêu cầu đặt lại mật khẩu thất bại (404 Not Found): unknown address");
    script({ { "route", "POST /api/account/auth/forgot-password" }, { "status", 429 } });
    EXPECT_EQ(request_password_reset("who@example.com").error(),
        "Quá nhiều yêu cầu yêu cầu đặt lại mật khẩu — thử lại sau ít phút.");
}

TEST_F(EmailSignInTest, ARepliesHeadCountsWhenItsBodyIsCutOff)
{
    // The reply is taken by value, so the route and the cut after three bytes are added to a copy.
    auto cut = [](std::string route, Json reply) {
        reply["route"] = std::move(route);
        reply["cut_after"] = 3;
        return reply;
    };

    script(cut("POST /api/account/auth/login",
        { { "status", 429 }, { "headers", { { "Retry-After", "30" } } }, { "json", { { "error", "slow_down" } } } }));
    EXPECT_EQ(login_email("a@example.com", "pw", sign_in()).error(),
        "Quá nhiều yêu cầu đăng nhập — thử lại sau 30 giây.");

    script(cut("POST /api/account/auth/register", { { "status", 409 }, { "json", { { "error", "email_taken" } } } }));
    // With its whole body this refusal would end in email_taken, as in the registration test
    // above. Cut off, it leaves only the status to report.
    EXPECT_EQ(register_email("a@example.com", "password1", std::nullopt, sign_in()).error(),
        "Đăng ký thất bại (mã lỗi 409 Conflict).");

    // A success with a session whose body breaks off cannot be checked, so nothing is stored.
    script(cut("POST /api/account/auth/login",
        { { "status", 200 }, { "headers", { { "Set-Cookie", "zolta_session=new; Path=/" } } },
            { "json", { { "id", "u_1" }, { "email", "a@example.com" } } } }));
    // Profile reads adopt a renewed cookie even when the body is lost. A sign-in must not, because
    // without the body the account's id is unchecked.
    auto unreadable = login_email("a@example.com", "pw", sign_in());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Phản hồi đăng nhập không hợp lệ: ")) << unreadable.error();
    EXPECT_EQ(stored_cookie(), std::nullopt);
    EXPECT_TRUE(signed_in_with.empty());

    // A password reset reads no body: its status is the whole answer.
    script(cut("POST /api/account/auth/forgot-password", Json::object()));
    auto reset = request_password_reset("a@example.com");
    EXPECT_TRUE(reset) << reset.error();
}

TEST_F(EmailSignInTest, ARepliesHeadCountsWhenItsBodyIsOverTheCap)
{
    ASSERT_TRUE(session.cookies.save("zolta_session=earlier"));
    // Pads the body to one byte more than the cap, the smallest size that must be refused.
    auto const over_the_cap = [](int status, Json body, Json headers = Json::object()) {
        return Json { { "route", "POST /api/account/auth/login" }, { "status", status }, { "json", std::move(body) },
            { "headers", std::move(headers) }, { "pad_to", ACCOUNT_REPLY_MAX_BYTES + 1 } };
    };
    // A refusal is read by its status, its body unread.
    script(over_the_cap(401, { { "error", "invalid_credentials" } }));
    // The same refusal with a body of normal size ends in invalid_credentials; here the status is
    // all there is to show.
    EXPECT_EQ(login_email("a@example.com", "pw", sign_in()).error(), "Đăng nhập thất bại (mã lỗi 401 Unauthorized).");
    // A success whose body cannot be checked stores nothing.
    script(over_the_cap(200, { { "id", "u_1" }, { "email", "a@example.com" } },
        { { "Set-Cookie", "zolta_session=new; Path=/" } }));
    auto const unchecked = login_email("a@example.com", "pw", sign_in());
    ASSERT_FALSE(unchecked);
    // The limit in the expected ending is taken from the constant, so the test still holds if the
    // cap changes.
    EXPECT_TRUE(unchecked.error().starts_with("Phản hồi đăng nhập không hợp lệ: ")
        && unchecked.error().ends_with(fmt::format("is larger than {} bytes", ACCOUNT_REPLY_MAX_BYTES)))
        << unchecked.error();
    EXPECT_EQ(stored_cookie(), "zolta_session=earlier");
    EXPECT_TRUE(signed_in_with.empty());
}

TEST_F(EmailSignInTest, SignInCallsEndWithinTheirTimeLimit)
{
    // The account server takes a minute to answer each of them; the limit is shortened for the test.
    for (auto const* route : { "POST /api/account/auth/login", "POST /api/account/auth/register",
             "POST /api/account/auth/forgot-password", "POST /api/account/auth/desktop-handoff/exchange" })
        script({ { "route", route }, { "delay_ms", 60000 } });
    // Two hundred times shorter than the server's delay, so a call that ignored it would be
    // plainly late.
    constexpr auto LIMIT = std::chrono::milliseconds(300);
    // The lambdas below hold this context by reference, so its limit has to be set before they run
    // and it has to outlive them.
    auto context = sign_in();
    context.time_limit = LIMIT;
    struct Call {
        char const* name;
        std::function<Result<void>()> call;
        std::string error_start;
    };
    std::vector<Call> const calls {
        { "login_email", [&] { return login_email("a@example.com", "pw", context); },
            "Không kết nối được máy chủ đăng nhập: " },
        { "register_email", [&] { return register_email("a@example.com", "password1", std::nullopt, context); },
            "Không kết nối được máy chủ đăng ký: " },
        { "request_password_reset", [&] { return request_password_reset("a@example.com", {}, LIMIT); },
            "Không kết nối được máy chủ: " },
        { "the Google hand-off",
            [&]() -> Result<void> {
                // TRY passes a failure on as the lambda's result; a successful value is dropped,
                // which gives this call the same type as the others.
                TRY(exchange_desktop_handoff_token(server->base_url(), "token", {}, LIMIT));
                return {};
            },
            "Không kết nối được máy chủ đăng nhập: " },
    };
    for (auto const& entry : calls) {
        SCOPED_TRACE(entry.name);
        // The steady clock does not jump when the system time is changed, so the measured time can
        // be trusted.
        auto const started = std::chrono::steady_clock::now();
        auto const result = entry.call();
        auto const took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(entry.error_start)) << result.error();
        // Two seconds of slack, scaled by the test support, allow for a slow machine. At a scale
        // of 1 the bound is 2.3 seconds, still far below the delay of 60.
        EXPECT_LT(took, LIMIT + scaled(std::chrono::milliseconds(2000)));
    }
    EXPECT_EQ(stored_cookie(), std::nullopt);
    // The application's calls have the account client's limit.
    EXPECT_EQ(SIGN_IN_TIME_LIMIT, AccountApiClient::TIME_LIMIT);
}

TEST_F(EmailSignInTest, UnreachableServer)
{
    // Nothing listens on the discard port of the loopback interface.
    environment.set("ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:9");
    // The three calls fail for the same reason but name different servers in their messages:
    // sign-in, registration and, for the reset, just the server.
    auto login = login_email("a@example.com", "pw", sign_in());
    ASSERT_FALSE(login);
    EXPECT_TRUE(login.error().starts_with("Không kết nối được máy chủ đăng nhập: ")) << login.error();
    auto registration = register_email("a@example.com", "pw", std::nullopt, sign_in());
    EXPECT_TRUE(registration.error().starts_with("Không kết nối được máy chủ đăng ký: ")) << registration.error();
    auto reset = request_password_reset("a@example.com");
    EXPECT_TRUE(reset.error().starts_with("Không kết nối được máy chủ: ")) << reset.error();
}

TEST_F(EmailSignInTest, AStopRequestEndsASignInThatHasNoTimeLimit)
{
    // The server takes a minute; the application exiting must not wait for it.
    script({ { "route", "POST /api/account/auth/login" }, { "delay_ms", 60000 } });
    std::stop_source stop;
    auto context = sign_in();
    context.stop = stop.get_token();
    // The future returned by std::async waits for the call in its destructor. Locals are destroyed
    // in reverse order, so the stop is requested first, then the call is waited for, and the
    // context it uses by reference goes after that.
    auto login = std::async(std::launch::async, [&] { return login_email("a@example.com", "pw", context); });
    // Declared after the call, so that a failed assertion stops it before waiting for it.
    struct StopOnExit {
        std::stop_source& source;
        ~StopOnExit() { source.request_stop(); }
    } stop_on_exit { stop };

    // The stand-in offers no signal for a request that arrived, so its log is asked until it shows one.
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    // Stopping before the request has arrived would not show that a call already waiting for its
    // answer can be ended.
    while (server->requests_to(LOGIN_PATH).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Tells a request that did not arrive in time from one that was seen, since the loop above
    // ends in both cases.
    ASSERT_FALSE(server->requests_to(LOGIN_PATH).empty());
    stop.request_stop();

    // The wait is bounded, so a stop that has no effect is reported here as a failure.
    ASSERT_EQ(login.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto result = login.get();
    ASSERT_FALSE(result);
    // A stopped sign-in is reported with the same text as a failed connection, and no session is
    // stored.
    EXPECT_TRUE(result.error().starts_with("Không kết nối được máy chủ đăng nhập: ")) << result.error();
    EXPECT_EQ(stored_cookie(), std::nullopt);
}

}
