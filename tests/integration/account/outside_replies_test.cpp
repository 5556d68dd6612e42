#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "account/account_client.h"
#include "account/account_profile_service.h"
#include "account/email_auth.h"
#include "account/notifications.h"
#include "core/document_memory.h"
#include "net/head_first_reply.h"
#include "state/account_api_base_url.h"
#include "store/store_client.h"
#include "store/store_covers.h"
#include "support/endless_replies.h"
#include "support/file_session_cookies.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// Every client of an outside server (the account server, the store, the covers it names) reads a reply within a
// cap and within its time limit: a server that streams a 200 body without end is cut off at the cap (the error names
// it, so a reply ended by the call's time limit instead does not pass), and what the reply took while it came is
// given back to the budget of documents from outside. A server that drips its body is cut off at the limit.

namespace {

struct Client {
    std::string name;
    // The call's error, or nothing when it succeeded.
    std::function<std::optional<std::string>()> call;
    // What the error says: the cap it was cut at, or what the client makes of a reply cut short.
    std::string says;
};

template<typename Outcome>
std::optional<std::string> error_of(Outcome const& outcome)
{
    if (outcome)
        return std::nullopt;
    return outcome.error();
}

}

TEST(OutsideReplies, EveryClientCutsAnEndlessReplyAtItsCap)
{
    EndlessReplies server;
    ScopedEnvironment environment;
    environment.set("ZOLTA_ACCOUNT_API_URL", server.url());
    TempDir folder;
    FileSessionCookies session;

    std::vector<Client> const clients {
        { "the account profile", [] { return error_of(account::get_profile(std::string("session=1"))); },
            std::to_string(ACCOUNT_REPLY_MAX_BYTES) },
        { "the public notifications", [&server] { return error_of(notifications::fetch_public(server.url())); },
            std::to_string(ACCOUNT_REPLY_MAX_BYTES) },
        { "an e-mail sign-in",
            [&session] {
                return error_of(auth::login_email("me@example.com", "password1",
                    { .cookies = session.cookies, .after_sign_in = [](std::string const&) {}, .stop = {} }));
            },
            // The sign-in takes its session from the reply's head, which came without one.
            "máy chủ không trả phiên đăng nhập" },
        // The store's own time limit is lifted: its cap is the largest, which a slow machine may not reach within
        // ten seconds, and the cap, not the limit, is what is looked at here.
        { "a request of the store",
            [&server] {
                auto store = store::client("session=1");
                store.timeout = EVENT_PATIENCE;
                auto const reply = http_send_head_first(store.request(HttpMethod::Get, server.url() + "/api/store/flows"));
                if (!reply)
                    return std::optional<std::string>(reply.error().message);
                return reply->body_error;
            },
            std::to_string(store::STORE_REPLY_MAX_BYTES) },
        // The covers' own transfer limit, past which a cover is not read whatever its type; its time limit is
        // lifted as the store's is.
        { "a store cover",
            [&server, &folder] {
                return error_of(store_covers::download_cover(server.url() + "/cover.png", folder / "covers", "slug", EVENT_PATIENCE));
            },
            std::to_string(64 * 1024 * 1024) },
    };
    for (auto const& client : clients) {
        SCOPED_TRACE(client.name);
        auto const error = client.call();
        ASSERT_TRUE(error) << "an endless reply was taken whole";
        EXPECT_NE(error->find(client.says), std::string::npos) << *error;
        EXPECT_EQ(document_budget().held(), 0u);
    }
}

TEST(OutsideReplies, TheAccountClientEndsADrippingReplyAtItsTimeLimit)
{
    EndlessReplies server(EndlessReplies::Pace::Dripping);
    FileSessionCookies session;
    constexpr auto LIMIT = 1000ms;
    AccountApiClient client(server.url(), session.cookies, LIMIT);
    auto const started = std::chrono::steady_clock::now();
    auto const profile = account::get_profile(client, "session=1");
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(profile);
    EXPECT_LT(took, LIMIT + std::chrono::milliseconds(static_cast<long>(2000 * TIMING_SLACK))) << profile.error();
    // The HTTP client counts the limit from its own start, with a clock of its own: it may end a hair before ours.
    EXPECT_GT(took, LIMIT - 50ms);
}
