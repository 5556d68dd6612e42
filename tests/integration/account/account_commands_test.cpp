/*
 * Runs the account commands end to end against a local HTTP server and checks their answers, the
 * stored session, the recorded events and the programs asked to start. The fixture builds the
 * application state in SetUp, binds the handlers, and sends each call through the dispatcher by
 * command name. Its callbacks record emitted events and start requests instead of acting on them,
 * so a test can compare both afterwards. The session lives outside the fixture, so it is cleared
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "account/secret_store.h"
#include "account/session_cookie.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "shell/pending_login_states.h"
#include "state/dev_secrets_dir.h"
#include "state/worker_state.h"
#include "support/command_answers.h"
#include "support/standin_account_server.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using nlohmann::ordered_json;
using Json = nlohmann::json;

namespace {

// The account commands as the dispatcher runs them, with the process's own session storage (a development
// secrets file of this test program, process_secrets_environment.cpp) and the stand-in account server.
class AccountCommandsTest : public StateFixture {
protected:
    void SetUp() override
    {
        auto started = StandinAccountServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // Set before the state is created and before any command runs, so that sign-in requests
        // and the Google page address point at the local server.
        environment.set("ZOLTA_ACCOUNT_API_URL", server->base_url());
        state = create_state();
        ASSERT_TRUE(state);
        app.manage(state);
        app.connect_shell({
            .emit = [this](std::string event, ordered_json payload) {
                // Takes the same lock as recorded_events(), so an event may arrive from a runtime
                // thread while the test reads.
                std::lock_guard lock(m_mutex);
                events.emplace_back(std::move(event), std::move(payload));
            },
            .allow_asset_directory = {},
        });
        shell::bind_account_commands(bindings);
        // The cookie and the expired flag are reached through free functions, not fixture members,
        // so a value left by an earlier test would otherwise show up in this one.
        ASSERT_TRUE(auth::clear_session_cookie());
        auth::set_session_expired(false);
    }

    void TearDown() override
    {
        // The emit callback captures this fixture, and the list it fills is destroyed before `app`
        // and `runtime` because members go in reverse order of declaration. Replacing the callback
        // first keeps late work from reaching it.
        app.connect_shell({});
        runtime.shutdown();
        (void)auth::clear_session_cookie();
    }

    // Looks up the command's row and its bound handler separately, then dispatches the pair.
    // ASSERT macros need a function returning void, so a missing binding is recorded with
    // ADD_FAILURE and also returned as an error.
    Result<nlohmann::ordered_json> invoke(std::string_view name, Json args = Json::object())
    {
        auto const* row = shell::find_command(name);
        EXPECT_TRUE(row) << name;
        for (auto const& [bound, handler] : bindings.entries()) {
            if (bound == name)
                return answer_value(shell::dispatch_command(*row, handler, app, args));
        }
        ADD_FAILURE() << "not bound: " << name;
        return fail("not bound");
    }

    // Registers over plain HTTP rather than through `register_email`, so the account exists while
    // this program still holds no session.
    void seed_account(std::string const& email, std::string const& password, std::string const& name)
    {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = server->base_url() + "/api/account/auth/register";
        request.set_json_body({ { "email", email }, { "password", password }, { "name", name } });
        request.timeout = EVENT_PATIENCE;
        auto reply = http_send(request);
        ASSERT_TRUE(reply && reply->is_success());
    }

    // Gives an empty text when there is no secrets folder, which differs from the "{}" of a file
    // whose entries were removed.
    std::string dev_secrets_text() const
    {
        auto folder = dev_secrets::dir();
        return folder ? read_text(*folder / auth::FileSecretStore::FILE_NAME) : "";
    }

    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<std::pair<std::string, ordered_json>> recorded_events()
    {
        std::lock_guard lock(m_mutex);
        return events;
    }

    std::unique_ptr<StandinAccountServer> server;
    std::shared_ptr<WorkerState> state;
    // Declared before `app`, which is constructed with it and so must be destroyed first.
    Runtime runtime { 2 };
    std::vector<std::vector<std::string>> started_programs;
    shell::AppHandle app { runtime,
        { .login_item = nullptr,
            .start_program =
                [this](std::vector<std::string> const& argv) -> Result<void> {
                started_programs.push_back(argv);
                return {};
            } } };
    shell::CommandBindings bindings;

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, ordered_json>> events;
};

TEST_F(AccountCommandsTest, SignInReadTheProfileAndSignOut)
{
    seed_account("lan@example.com", "password1", "Lan");
    EXPECT_EQ(invoke("get_account_profile").error(), "Chưa đăng nhập.");

    // The spaces around the address are deliberate: the account was seeded without them, so
    // sign-in succeeds only if they are trimmed.
    ASSERT_EQ(invoke("login_email", { { "email", " lan@example.com " }, { "password", "password1" } }).value(),
        ordered_json(nullptr));
    EXPECT_NE(dev_secrets_text().find("\"account-session\": \"zolta_session="), std::string::npos);
    EXPECT_EQ(mode_of(*dev_secrets::dir() / auth::FileSecretStore::FILE_NAME), 0600u);

    auto profile = invoke("get_account_profile");
    ASSERT_TRUE(profile) << profile.error();
    // Compares the whole text, so the order of the keys counts as well as their values.
    EXPECT_EQ(profile->dump(), R"({"id":"u_1","email":"lan@example.com","name":"Lan"})");
    auto renamed = invoke("update_account_name", { { "name", " Mai " } });
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ((*renamed)["name"], "Mai");
    EXPECT_EQ(invoke("get_session_expired").value(), ordered_json(false));
    // This program runs without a session bus, so the session went to the file, which the Account screen says.
    EXPECT_EQ(invoke("get_secret_storage").value(), ordered_json("file"));

    // The crash-report identity keeps a copy of the profile; sign-out forgets it with the session.
    ASSERT_TRUE(state->account_profile().set(AccountProfile { .id = "u_1", .email = "lan@example.com", .name = "Mai" }));
    // Removed so that its presence after `logout` proves that signing out wrote it again.
    std::filesystem::remove(settings_path());
    ASSERT_EQ(invoke("logout").value(), ordered_json(nullptr));
    EXPECT_EQ(state->account_profile().snapshot().value(), std::nullopt);
    EXPECT_EQ(dev_secrets_text(), "{}");
    EXPECT_TRUE(std::filesystem::exists(settings_path())) << "the settings file is rewritten";
    EXPECT_EQ(invoke("get_account_profile").error(), "Chưa đăng nhập.");
    EXPECT_EQ(invoke("logout").value(), ordered_json(nullptr)) << "signing out twice is fine";
}

TEST_F(AccountCommandsTest, SignOutWithABrokenProfileLockChangesNothing)
{
    ASSERT_TRUE(auth::save_session_cookie("zolta_session=kept"));
    state->account_profile().break_for_testing();
    EXPECT_EQ(invoke("logout").error(), "Failed to lock account profile");
    // The cookie survives because the profile failure ends the command before the session is
    // cleared.
    EXPECT_EQ(auth::load_session_cookie().value(), "zolta_session=kept");
}

TEST_F(AccountCommandsTest, RegisterAndPasswordReset)
{
    ASSERT_TRUE(invoke("register_email", { { "email", "new@example.com" }, { "password", "password1" }, { "name", nullptr } }));
    EXPECT_TRUE(auth::load_session_cookie().value());
    // Leaving out `name` is accepted just like the null above: the call gets as far as the
    // server's 409.
    EXPECT_EQ(invoke("register_email", { { "email", "new@example.com" }, { "password", "password1" } }).error(),
        "Đăng ký thất bại (409 Conflict): email_taken");
    EXPECT_TRUE(invoke("request_password_reset", { { "email", "new@example.com" } }));
}

TEST_F(AccountCommandsTest, GoogleSignInOpensThePageAndTheDeepLinkCompletesIt)
{
    auto address = invoke("login_google_start");
    ASSERT_TRUE(address) << address.error();
    auto const page = address->get<std::string>();
    EXPECT_TRUE(page.starts_with(server->base_url() + "/api/account/auth/google?desktop=1&state=")) << page;
    // The start request was only recorded, so no browser opens and the test plays that part itself
    // below.
    ASSERT_EQ(started_programs, (std::vector<std::vector<std::string>> { { "xdg-open", page } }));

    HttpRequest browser;
    browser.url = page;
    // The redirect must not be followed, since its Location header holds the deep link the test
    // needs.
    browser.redirects = Redirects::Refuse;
    browser.timeout = EVENT_PATIENCE;
    auto reply = http_send(browser);
    ASSERT_TRUE(reply && reply->status == 302);
    std::string const link(reply->header("Location").value_or(""));

    // As the deep-link listener does: the state matches, then the completion task runs.
    ASSERT_TRUE(auth::consume_login_state(link));
    shell::complete_login_from_link(app, link);
    // Read at once, without waiting: the completion has sent its event by the time the call
    // returns.
    auto events = recorded_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "zolta-login-complete");
    EXPECT_TRUE(events[0].second.is_null());
    EXPECT_TRUE(invoke("get_account_profile"));

    // The same link again, this time without the state check: the server refuses the used token
    // with 401, which arrives as an error event.
    shell::complete_login_from_link(app, link);
    events = recorded_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "zolta-login-error");
    EXPECT_EQ(events[1].second, "Đăng nhập Google thất bại (401 Unauthorized): invalid_token");

    // The state was already consumed above, so the command refuses the link with its own message
    // instead of the server's 401.
    EXPECT_EQ(invoke("complete_google_login", { { "callbackUrl", link } }).error(),
        "Đường dẫn đăng nhập này không phải của lần đăng nhập đang chờ.");
    EXPECT_EQ(recorded_events().size(), 2u) << "the interface's own hand-over sends no events";
}

}
