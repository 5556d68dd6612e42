#pragma once

// The signed-in user's profile on the account server: reading it and changing the display name. Both calls
// go through the account client, so a reply may renew the session cookie; neither touches the copy of the
// profile held in the central state.

#include <string>
#include <string_view>

#include "account/account_client.h"
#include "account/session_cookie.h"
#include "core/result.h"
#include "state/account_profile.h"

namespace zolta::account {

inline constexpr std::string_view ACCOUNT_PROFILE_PATH = "/api/account/me";
inline constexpr std::string_view NOT_SIGNED_IN = "Chưa đăng nhập.";

// The profile, or the display text of the account client's error.
Result<AccountProfile> get_profile(AccountApiClient const& client, std::string const& cookie);
// PUT of {"name": name}; the profile the server answers, or the display text of the error.
Result<AccountProfile> update_name(AccountApiClient const& client, std::string const& cookie, std::string_view name);

// With a client of the configured account server and the process's session cookie.
Result<AccountProfile> get_profile(std::string const& cookie);
Result<AccountProfile> update_name(std::string const& cookie, std::string_view name);

// The commands: the stored cookie ("Chưa đăng nhập." without one, nothing sent), then the call. The new name
// is sent trimmed, an empty one as "".
Result<AccountProfile> get_account_profile(auth::SessionCookieStore& cookies);
Result<AccountProfile> update_account_name(auth::SessionCookieStore& cookies, std::string_view name);

}
