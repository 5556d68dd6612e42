#pragma once

// Sign-in with e-mail and password, registration, the password-reset request and sign-out, with the pieces
// the Google sign-in shares: the message of a failed reply and the rule for taking the session cookie from a
// reply. Sign-in calls end within the account client's time limit, or sooner at a stop request (the application
// exiting).

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_client.h"
#include "account/session_cookie.h"
#include "core/result.h"
#include "json/record.h"
#include "net/http_client.h"

namespace zolta {
class WorkerState;
}

namespace zolta::auth {

// How messages name a call: as written, and lower-cased where a message uses it inside a sentence.
struct AuthLabel {
    std::string_view text;
    std::string_view lower;
};

inline constexpr AuthLabel LOGIN_LABEL { "Đăng nhập", "đăng nhập" };
inline constexpr AuthLabel REGISTER_LABEL { "Đăng ký", "đăng ký" };
inline constexpr AuthLabel PASSWORD_RESET_LABEL { "Yêu cầu đặt lại mật khẩu", "yêu cầu đặt lại mật khẩu" };
inline constexpr AuthLabel GOOGLE_LOGIN_LABEL { "Đăng nhập Google", "đăng nhập google" };

// How long one sign-in call may take, from sending to the whole reply (sign-in, registration, the password-reset
// request, the Google hand-off): the account client's own limit, so that a server that never answers holds
// nobody's thread for good.
inline constexpr std::chrono::milliseconds SIGN_IN_TIME_LIMIT = AccountApiClient::TIME_LIMIT;

inline constexpr std::string_view LOGIN_PATH = "/api/account/auth/login";
inline constexpr std::string_view REGISTER_PATH = "/api/account/auth/register";
inline constexpr std::string_view FORGOT_PASSWORD_PATH = "/api/account/auth/forgot-password";

// The body of a successful sign-in or registration; read only to check the reply.
struct AuthResponseBody {
    std::string id;
    std::string email;

    static constexpr std::string_view json_name = "AuthResponseBody";
    static constexpr auto json_fields()
    {
        using R = AuthResponseBody;
        return json::fields(json::required("id", &R::id), json::required("email", &R::email));
    }
    bool operator==(AuthResponseBody const&) const = default;
};

// What every sign-in shares once the server has answered with a session.
struct SignInContext {
    SessionCookieStore& cookies;
    // Runs, and is waited for, right after a new session cookie is stored (the crash-report identity refresh);
    // whatever it does, the sign-in has succeeded.
    std::function<void(std::string const& cookie)> after_sign_in;
    std::stop_token stop;
    std::chrono::milliseconds time_limit { SIGN_IN_TIME_LIMIT };
};

// The session cookie of a sign-in reply: its first Set-Cookie header, when that is visible text, as a pair.
// Later Set-Cookie headers are not looked at.
std::optional<std::string> first_set_cookie_pair(HttpResponse const& reply);

// The user's message for a reply that is not 2xx.
std::string describe_auth_error(HttpResponse const& reply, AuthLabel label);

// {"email", "password"} and "name" only when a name is given.
nlohmann::json register_body(std::string_view email, std::string_view password, std::optional<std::string> const& name);

// POSTs the body to base + path and answers the session cookie of a 2xx reply that carries one and a body
// with `id` and `email`.
Result<std::string> post_credentials(std::string_view base_url, std::string_view path, nlohmann::json const& body,
    AuthLabel label, std::stop_token stop = {}, std::chrono::milliseconds time_limit = SIGN_IN_TIME_LIMIT);

// Stores the cookie of a finished sign-in and runs what follows it.
Result<void> complete_sign_in(std::string const& cookie, SignInContext const& context);

// The e-mail is sent trimmed and the password as given.
Result<void> login_email(std::string_view email, std::string_view password, SignInContext const& context);
// As login_email; the name is trimmed, and an empty one counts as not given.
Result<void> register_email(std::string_view email, std::string_view password, std::optional<std::string> const& name,
    SignInContext const& context);
Result<void> request_password_reset(std::string_view email, std::stop_token stop = {},
    std::chrono::milliseconds time_limit = SIGN_IN_TIME_LIMIT);

// Forgets the profile held in the central state, the crash reporter's user and the session-expired notice,
// deletes the stored cookie and rewrites the settings file (even when the deletion failed). The first error
// is the answer.
Result<void> logout(WorkerState& state, SessionCookieStore& cookies, std::function<void()> const& forget_crash_report_user);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::auth::AuthResponseBody)
