#pragma once

// Google sign-in happens in the user's own browser. The application opens the account server's Google page
// with a one-time state; when the user has signed in there, the server sends the browser to a `zolta` link
// carrying that state and a one-time hand-off token. A link whose state this process issued within the last
// ten minutes (shell/pending_login_states.h) has its token exchanged for the session cookie.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/email_auth.h"
#include "core/result.h"

namespace zolta::auth {

inline constexpr std::string_view LOGIN_COMPLETE_EVENT = "zolta-login-complete";
inline constexpr std::string_view LOGIN_ERROR_EVENT = "zolta-login-error";

inline constexpr std::string_view DESKTOP_HANDOFF_EXCHANGE_PATH = "/api/account/auth/desktop-handoff/exchange";

// Opens an address in the system's default browser without waiting for the browser.
using UrlOpener = std::function<Result<void>(std::string const& url)>;

// The account server's Google sign-in page for a desktop sign-in with this state.
std::string google_sign_in_address(std::string_view base_url, std::string_view state);

// Begins a sign-in: a new pending state, its page opened in the browser. Answers the page's address.
Result<std::string> login_google_start(UrlOpener const& open_url);

// The `token` of a callback link (possibly empty); an error for a text that is not a URL or has no token.
Result<std::string> parse_deep_link_token(std::string_view link);

// Exchanges the hand-off token for the session cookie.
Result<std::string> exchange_desktop_handoff_token(std::string_view base_url, std::string_view token,
    std::stop_token stop = {}, std::chrono::milliseconds time_limit = SIGN_IN_TIME_LIMIT);

// Token, exchange, stored cookie, then what follows a sign-in.
Result<void> finish_google_login(std::string_view link, SignInContext const& context);

// What the sign-in completion task reports to.
struct LoginCompletionReport {
    std::function<void(std::string event, nlohmann::ordered_json payload)> emit;
    // Standard error when not given.
    std::function<void(std::string_view line)> write_error_line;
};

// The completion task for a callback link that matched a pending sign-in: "zolta-login-complete", or
// "zolta-login-error" with the message (also written as a diagnostic line).
void run_login_completion(std::string_view link, SignInContext const& context, LoginCompletionReport const& report);

// The interface's own hand-over of a callback link: refused unless its state is pending; sends no events.
Result<void> complete_google_login(std::string_view link, SignInContext const& context);

}
