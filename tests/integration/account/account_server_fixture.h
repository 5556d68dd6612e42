#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/email_auth.h"
#include "support/file_session_cookies.h"
#include "support/scoped_environment.h"
#include "support/standin_account_server.h"
#include "support/timing_slack.h"

// The stand-in account server for one test, the application pointed at it through ZOLTA_ACCOUNT_API_URL, and
// a session cookie of the test's own. Sign-ins record the cookies they hand to what follows a sign-in.
class AccountServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = StandinAccountServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        environment.set("ZOLTA_ACCOUNT_API_URL", server->base_url());
        zolta::auth::set_session_expired(false);
    }

    zolta::auth::SignInContext sign_in()
    {
        return { .cookies = session.cookies,
            .after_sign_in = [this](std::string const& cookie) { signed_in_with.push_back(cookie); },
            .stop = {} };
    }

    void script(nlohmann::json const& scripts) { ASSERT_TRUE(server->script(scripts)); }

    std::optional<std::string> stored_cookie() { return session.cookies.load().value_or(std::nullopt); }

    // The JSON body of the only request to `path`.
    nlohmann::json only_body_sent_to(std::string_view path)
    {
        auto sent = server->requests_to(path);
        EXPECT_EQ(sent.size(), 1u) << path;
        if (sent.empty())
            return nullptr;
        return nlohmann::json::parse(sent.back().value("body", ""), nullptr, false);
    }

    // Registers an account through the stand-in and forgets the session it gave, so that tests start signed out.
    void seed_account(std::string const& email, std::string const& password)
    {
        zolta::HttpRequest request;
        request.method = zolta::HttpMethod::Post;
        request.url = server->base_url() + std::string(zolta::auth::REGISTER_PATH);
        request.set_json_body({ { "email", email }, { "password", password } });
        request.timeout = EVENT_PATIENCE;
        auto reply = zolta::http_send(request);
        ASSERT_TRUE(reply && reply->is_success());
    }

    ScopedEnvironment environment;
    std::unique_ptr<StandinAccountServer> server;
    FileSessionCookies session;
    std::vector<std::string> signed_in_with;
};
