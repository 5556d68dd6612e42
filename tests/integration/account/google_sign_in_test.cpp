/*
 * Drives the Google sign-in from the page address to the stored session, with plain HTTP requests
 * in place of a browser. Starting a sign-in yields an address carrying a fresh state; requesting
 * that address yields a deep link with the state and a token; completing the link exchanges the
 * token for a session cookie. The state has to be consumed before completion, and the tests check
 * that separately, because the completion task itself does not look at it. The fixture class
 * records opened pages, emitted events and error lines for comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "account/google_auth.h"
#include "account_server_fixture.h"
#include "shell/link_url.h"
#include "shell/pending_login_states.h"

using namespace zolta;
using namespace zolta::auth;
using Json = nlohmann::json;

namespace {

class GoogleSignInTest : public AccountServerFixture {
protected:
    // Begins a sign-in as the command does, with an opener that records the page instead of opening it.
    std::string start()
    {
        auto address = login_google_start([this](std::string const& url) -> Result<void> {
            opened.push_back(url);
            return {};
        });
        EXPECT_TRUE(address) << (address ? "" : address.error());
        // A failed start has already been reported by the expectation above; the empty string lets
        // the caller go on without reading a missing value.
        return address.value_or("");
    }

    // What the user's browser ends at: the deep link the server's Google page sends it to.
    std::string callback_link(std::string const& address)
    {
        HttpRequest request;
        request.url = address;
        request.redirects = Redirects::Refuse;
        request.timeout = EVENT_PATIENCE;
        auto reply = http_send(request);
        EXPECT_TRUE(reply && reply->status == 302);
        // EXPECT_TRUE does not end the function, so a missing reply must be caught here before it
        // is dereferenced.
        if (!reply)
            return {};
        return std::string(reply->header("Location").value_or(""));
    }

    // Gives an empty string when the address does not parse, has no query or has no state
    // parameter.
    static std::string state_of(std::string const& address)
    {
        auto url = shell::parse_link_url(address);
        return url && url->query ? shell::first_form_value(*url->query, "state").value_or("") : "";
    }

    // The completion task as the deep-link listener runs it, for a link that matched a pending sign-in.
    void complete(std::string const& link)
    {
        run_login_completion(link, sign_in(),
            { .emit = [this](std::string event, nlohmann::ordered_json payload) {
                 events.emplace_back(std::move(event), std::move(payload));
             },
                .write_error_line = [this](std::string_view line) { error_lines.emplace_back(line); } });
    }

    std::vector<std::string> opened;
    // Event name and payload in the order emitted; they pile up over several completions until a
    // test clears them.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::vector<std::string> error_lines;
};

TEST_F(GoogleSignInTest, SignInThroughTheBrowserAndTheDeepLink)
{
    auto address = start();
    ASSERT_EQ(opened, std::vector<std::string> { address });
    auto const prefix = server->base_url() + "/api/account/auth/google?desktop=1&state=";
    ASSERT_TRUE(address.starts_with(prefix)) << address;
    // The prefix ends at "state=", so the remaining length is that of the state alone.
    EXPECT_EQ(address.size() - prefix.size(), 43u);

    auto link = callback_link(address);
    // Consuming removes the state, which is why the second attempt at the end of this test is
    // refused.
    ASSERT_TRUE(consume_login_state(link)) << "the link carries the state the sign-in began with";
    complete(link);

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, LOGIN_COMPLETE_EVENT);
    EXPECT_TRUE(events[0].second.is_null());
    EXPECT_TRUE(error_lines.empty());
    auto cookie = stored_cookie();
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(cookie->starts_with("zolta_session="));
    EXPECT_EQ(signed_in_with, std::vector<std::string> { *cookie });

    auto link_url = shell::parse_link_url(link);
    ASSERT_TRUE(link_url && link_url->query);
    // The token posted to the exchange must be the one from the link, and it must be the body's
    // sole field.
    EXPECT_EQ(only_body_sent_to(DESKTOP_HANDOFF_EXCHANGE_PATH),
        (Json { { "token", shell::first_form_value(*link_url->query, "token").value_or("") } }));

    // The same link delivered again matches nothing: its state was used up.
    EXPECT_FALSE(consume_login_state(link));
}

TEST_F(GoogleSignInTest, TheInterfacesOwnHandOverChecksTheStateAndSendsNoEvents)
{
    auto link = callback_link(start());
    auto foreign = "zolta://auth/callback?state=never-issued&token=t";
    EXPECT_EQ(complete_google_login(foreign, sign_in()).error(),
        "Đường dẫn đăng nhập này không phải của lần đăng nhập đang chờ.");
    // The state is checked before the network is used, so a foreign link never gets its token
    // exchanged.
    EXPECT_TRUE(server->requests_to(DESKTOP_HANDOFF_EXCHANGE_PATH).empty());

    // The refused foreign link has not used up the real pending state, so this one still succeeds;
    // repeating it then fails without a second exchange.
    ASSERT_TRUE(complete_google_login(link, sign_in()));
    EXPECT_TRUE(stored_cookie());
    EXPECT_EQ(complete_google_login(link, sign_in()).error(),
        "Đường dẫn đăng nhập này không phải của lần đăng nhập đang chờ.");
    EXPECT_EQ(server->requests_to(DESKTOP_HANDOFF_EXCHANGE_PATH).size(), 1u);
}

TEST_F(GoogleSignInTest, AFifthSignInDropsTheOldest)
{
    std::vector<std::string> links;
    for (int attempt = 0; attempt < 5; ++attempt)
        links.push_back(callback_link(start()));
    // At most four sign-ins stay pending: the fifth start pushes out links[0], while links[1] to
    // links[4] are accepted once each.
    EXPECT_FALSE(consume_login_state(links[0]));
    for (std::size_t later = 1; later < links.size(); ++later) {
        EXPECT_TRUE(consume_login_state(links[later])) << later;
        EXPECT_FALSE(consume_login_state(links[later])) << later;
    }
}

TEST_F(GoogleSignInTest, ABrowserThatCannotOpenLeavesTheStatePending)
{
    // A failed start returns an error instead of the address, so the opener has to keep the page
    // for its state to be read afterwards.
    std::string page;
    auto failed = login_google_start([&page](std::string const& url) -> Result<void> {
        page = url;
        return fail("xdg-open not found");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Không mở được trình duyệt hệ thống: xdg-open not found");
    // The failed opening does not withdraw the state, so a link built by hand around it is still
    // accepted.
    EXPECT_TRUE(consume_login_state(fmt::format("zolta://auth/callback?state={}&token=t", state_of(page))));
}

TEST_F(GoogleSignInTest, CompletionFailuresReachTheInterfaceAsAnErrorEvent)
{
    struct Case {
        Json script; // for the exchange; empty for none
        std::string link;
        std::string expected;
    };
    // The state "s" was never issued, yet these links get as far as the token checks, since
    // completion leaves the state to its caller. The unscripted rows use no token at all, or one
    // the server itself answers with 401.
    std::vector<Case> const cases {
        { Json::object(), "zolta://auth/callback?state=s", "Thiếu tham số token trong đường dẫn callback đăng nhập." },
        { Json::object(), "zolta://auth/callback?state=s&token=unknown",
            "Đăng nhập Google thất bại (401 Unauthorized): invalid_token" },
        { { { "status", 200 }, { "json", { { "ok", true } } } }, "zolta://auth/callback?state=s&token=t",
            "Đăng nhập Google thành công nhưng máy chủ không trả phiên đăng nhập." },
        { { { "status", 429 } }, "zolta://auth/callback?state=s&token=t",
            "Quá nhiều yêu cầu đăng nhập google — thử lại sau ít phút." },
    };
    for (auto const& test : cases) {
        if (!test.script.empty()) {
            // The cases are const, so the route is added to a copy.
            auto scripted = test.script;
            scripted["route"] = "POST /api/account/auth/desktop-handoff/exchange";
            script(scripted);
        }
        // Left-over records from the previous case would break the exact counts below.
        events.clear();
        error_lines.clear();
        complete(test.link);
        ASSERT_EQ(events.size(), 1u) << test.link;
        EXPECT_EQ(events[0].first, LOGIN_ERROR_EVENT);
        // The payload is the bare error text, not an object; the log line carries the same text
        // behind a prefix.
        EXPECT_EQ(events[0].second, test.expected);
        EXPECT_EQ(error_lines, std::vector<std::string> { "complete_google_login failed: " + test.expected });
    }
    EXPECT_EQ(stored_cookie(), std::nullopt);
    EXPECT_TRUE(signed_in_with.empty());
}

TEST_F(GoogleSignInTest, TheTokenIsReadFormDecoded)
{
    (void)finish_google_login("zolta://auth/callback?state=s&token=a%2Bb+c&token=second", sign_in());
    // Form decoding turns %2B into a plus and a plus into a space, so "a%2Bb+c" becomes "a+b c".
    // Of two token parameters the first one wins.
    EXPECT_EQ(only_body_sent_to(DESKTOP_HANDOFF_EXCHANGE_PATH), (Json { { "token", "a+b c" } }));
}

TEST_F(GoogleSignInTest, UnreachableServer)
{
    environment.set("ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:9");
    auto finished = finish_google_login("zolta://auth/callback?state=s&token=t", sign_in());
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().starts_with("Không kết nối được máy chủ đăng nhập: ")) << finished.error();
    // The error may name the connection problem but must not repeat the token from the link.
    EXPECT_EQ(finished.error().find("token=t"), std::string::npos);
}

}
