/*
 * Reads and renames the signed-in user's profile, turning typed account errors into display text.
 * The overloads that take a store load the cookie first, build a client for the current base
 * address and pass both to the overloads that do the call. Those share one exit, which also raises
 * the session-expired flag.
 */
#include "account/account_profile_service.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "state/account_api_base_url.h"

namespace zolta::account {

namespace {

// The error kind is lost once it becomes text, so the flag has to be raised here, before the
// conversion.
Result<AccountProfile> profile_or_display_text(AccountResult<AccountProfile> result)
{
    if (result)
        return std::move(*result);
    // The server no longer accepts the session: the interface asks the user to sign in again. The stored
    // cookie stays; only sign-out removes it.
    if (std::holds_alternative<AccountApiError::SessionExpired>(result.error().kind()))
        auth::set_session_expired(true);
    return fail(result.error().display_text());
}

Result<std::string> stored_cookie(auth::SessionCookieStore& cookies)
{
    // A store that fails to load keeps its own error; NOT_SIGNED_IN is for a store that loads but
    // holds no cookie.
    auto cookie = TRY(cookies.load());
    if (!cookie)
        return fail(std::string(NOT_SIGNED_IN));
    return std::move(*cookie);
}

}

Result<AccountProfile> get_profile(AccountApiClient const& client, std::string const& cookie)
{
    return profile_or_display_text(client.get_authenticated<AccountProfile>(ACCOUNT_PROFILE_PATH, cookie));
}

Result<AccountProfile> update_name(AccountApiClient const& client, std::string const& cookie, std::string_view name)
{
    nlohmann::json body { { "name", std::string(name) } };
    return profile_or_display_text(
        client.send_authenticated<AccountProfile>(HttpMethod::Put, ACCOUNT_PROFILE_PATH, cookie, &body));
}

Result<AccountProfile> get_profile(std::string const& cookie)
{
    return get_profile(AccountApiClient(account_api_base_url()), cookie);
}

Result<AccountProfile> update_name(std::string const& cookie, std::string_view name)
{
    return update_name(AccountApiClient(account_api_base_url()), cookie, name);
}

Result<AccountProfile> get_account_profile(auth::SessionCookieStore& cookies)
{
    auto cookie = TRY(stored_cookie(cookies));
    // The client gets the store the cookie came from, so a renewed cookie goes back there.
    return get_profile(AccountApiClient(account_api_base_url(), cookies), cookie);
}

Result<AccountProfile> update_account_name(auth::SessionCookieStore& cookies, std::string_view name)
{
    auto cookie = TRY(stored_cookie(cookies));
    return update_name(AccountApiClient(account_api_base_url(), cookies), cookie, trim(name));
}

}
