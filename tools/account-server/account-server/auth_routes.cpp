// Sign-in routes: e-mail sign-in and registration (session cookie in Set-Cookie, body {id, email}), the
// password-reset request, and the Google desktop sign-in. The Google page signs the stand-in's Google user in
// at once and sends the browser on to the application's deep link "zolta://auth/callback?state=...&token=...";
// the hand-off token is good for one exchange.

#include "standin_account_server.h"

#include <fmt/format.h>

#include "net/http_server.h"

namespace account_standin {

namespace {

// An absent member and one that is not a text give the same empty result, so {"email": 5} is
// refused just as {} is. An empty text counts as present and is returned.
std::optional<std::string> text_member(nlohmann::json const& body, char const* key)
{
    auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Each call opens another session and leaves the account's earlier ones in place, so signing in
// twice gives two cookies that both work.
HttpResponse signed_in_reply(AccountStandin& standin, Account const& account)
{
    auto session = standin.accounts.open_session(account.email);
    return json_reply(200, { { "id", account.id }, { "email", account.email } })
        .with_header("Set-Cookie", session_set_cookie(session));
}

}

void register_auth_routes(HttpRouter& router, AccountStandin& standin)
{
    add_route(router, standin, "POST", "/api/account/auth/login", [&standin](HttpRequest const& request, RouteScript const*) {
        auto body = json_object_body(request);
        auto email = body ? text_member(*body, "email") : std::nullopt;
        auto password = body ? text_member(*body, "password") : std::nullopt;
        // A body that is no JSON object leaves both values empty and ends here too.
        if (!email || !password)
            return error_reply(400, "invalid_body");
        auto account = standin.accounts.check_password(*email, *password);
        if (!account)
            return error_reply(401, "invalid_credentials");
        return signed_in_reply(standin, *account);
    });

    add_route(router, standin, "POST", "/api/account/auth/register", [&standin](HttpRequest const& request, RouteScript const*) {
        auto body = json_object_body(request);
        auto email = body ? text_member(*body, "email") : std::nullopt;
        auto password = body ? text_member(*body, "password") : std::nullopt;
        if (!email || !password)
            return error_reply(400, "invalid_body");
        // The checks run in a fixed order and the first failure decides the code: "bob" with the
        // password "123" is answered with invalid_email, not weak_password.
        if (email->find('@') == std::string::npos)
            return error_reply(400, "invalid_email");
        // The size counts bytes, not characters: four two-byte UTF-8 letters are enough.
        if (password->size() < 8)
            return error_reply(400, "weak_password");
        auto [outcome, account] = standin.accounts.register_account(*email, *password, text_member(*body, "name"));
        // When the e-mail is taken, the returned account is the one already stored. Going on to
        // signed_in_reply with it would open a session for that account without its password being
        // checked.
        if (outcome == AccountBook::Outcome::Taken)
            return error_reply(409, "email_taken");
        return signed_in_reply(standin, account);
    });

    add_route(router, standin, "POST", "/api/account/auth/forgot-password", [](HttpRequest const& request, RouteScript const*) {
        auto body = json_object_body(request);
        // The answer does not depend on whether the e-mail has an account, and nothing is stored.
        if (!body || !text_member(*body, "email"))
            return error_reply(400, "invalid_body");
        return json_reply(200, { { "ok", true } });
    });

    add_route(router, standin, "GET", "/api/account/auth/google", [&standin](HttpRequest const& request, RouteScript const*) {
        // A missing "desktop" compares unequal to "1" and is refused as well.
        if (request.query_value("desktop") != "1")
            return error_reply(400, "desktop_only");
        auto state = request.query_value("state");
        if (!state || state->empty())
            return error_reply(400, "missing_state");
        // The first call creates this account and later ones find it again, so repeated sign-ins
        // keep the same id.
        auto account = standin.accounts.google_account();
        auto token = standin.accounts.issue_handoff_token(account.email);
        // Both values are encoded so that they stay whole inside the link: a state of "a&b" goes
        // out as "a%26b" instead of starting a new parameter.
        auto link = fmt::format("zolta://auth/callback?state={}&token={}", zolta::net::percent_encode(*state),
            zolta::net::percent_encode(token));
        return HttpResponse::text(302, "").with_header("Location", link);
    });

    add_route(router, standin, "POST", "/api/account/auth/desktop-handoff/exchange",
        [&standin](HttpRequest const& request, RouteScript const*) {
            auto body = json_object_body(request);
            auto token = body ? text_member(*body, "token") : std::nullopt;
            if (!token)
                return error_reply(400, "invalid_body");
            // Redeeming removes the token, so a second exchange of the same one ends in the 401
            // below.
            auto session = standin.accounts.redeem_handoff_token(*token);
            if (!session)
                return error_reply(401, "invalid_token");
            return json_reply(200, { { "ok", true } }).with_header("Set-Cookie", session_set_cookie(*session));
        });
}

}
