// The signed-in user's profile: GET and PUT /api/account/me with the session cookie. A script with
// "rotate_session" renews the caller's session on that reply (the old cookie stays valid, as servers keep it
// for a grace period) and sends the new cookie in Set-Cookie.

#include "standin_account_server.h"

namespace account_standin {

namespace {

nlohmann::json profile_json(Account const& account)
{
    return { { "id", account.id }, { "email", account.email },
        { "name", account.name ? nlohmann::json(*account.name) : nlohmann::json(nullptr) } };
}

HttpResponse profile_reply(AccountStandin& standin, Account const& account, RouteScript const* script)
{
    auto reply = json_reply(200, profile_json(account));
    if (script && script->rotate_session)
        reply.with_header("Set-Cookie", session_set_cookie(standin.accounts.open_session(account.email)));
    return reply;
}

}

void register_profile_routes(HttpRouter& router, AccountStandin& standin)
{
    add_route(router, standin, "GET", "/api/account/me", [&standin](HttpRequest const& request, RouteScript const* script) {
        auto session = session_of(request);
        auto account = session ? standin.accounts.account_of_session(*session) : std::nullopt;
        if (!account)
            return error_reply(401, "unauthorized");
        return profile_reply(standin, *account, script);
    });

    add_route(router, standin, "PUT", "/api/account/me", [&standin](HttpRequest const& request, RouteScript const* script) {
        auto session = session_of(request);
        if (!session || !standin.accounts.account_of_session(*session))
            return error_reply(401, "unauthorized");
        auto body = json_object_body(request);
        auto name = body ? body->find("name") : nlohmann::json::iterator {};
        if (!body || name == body->end() || !name->is_string())
            return error_reply(400, "invalid_name");
        auto account = standin.accounts.rename(*session, name->get<std::string>());
        if (!account)
            return error_reply(401, "unauthorized");
        return profile_reply(standin, *account, script);
    });
}

}
