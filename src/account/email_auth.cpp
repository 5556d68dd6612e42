/*
 * Signs users in and up at the account server, requests password resets and signs out. login_email
 * and register_email each build a JSON body, post_credentials sends it and reduces the reply to a
 * cookie pair, and complete_sign_in stores that pair, so nothing is stored until the reply has
 * passed every check. Replies outside 2xx are turned into the user's message by
 * describe_auth_error, for the password-reset request too.
 */
#include "account/email_auth.h"

#include "core/text.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "net/head_first_reply.h"
#include "state/account_api_base_url.h"
#include "state/worker_state.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::auth::AuthResponseBody)

namespace zolta::auth {

namespace {

HttpRequest sign_in_post(std::string_view base_url, std::string_view path, nlohmann::json const& body,
    std::stop_token stop, std::chrono::milliseconds time_limit)
{
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fmt::format("{}{}", base_url, path);
    request.set_json_body(body);
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;
    request.timeout = time_limit;
    request.stop = std::move(stop);
    return request;
}

// The text member a failed reply explains itself with: `error` when the body has one, else `message`.
std::optional<std::string> auth_error_detail(std::string_view body)
{
    auto parsed = json::parse_json(body, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    // Presence decides, not type: `message` is looked up only when `error` is absent. A body of
    // {"error": 5, "message": "x"} therefore gives no detail at all.
    auto member = parsed->find("error");
    if (member == parsed->end())
        member = parsed->find("message");
    if (member == parsed->end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

}

std::optional<std::string> first_set_cookie_pair(HttpResponse const& reply)
{
    // A header that fails the visible-text test counts as no cookie, which post_credentials
    // reports as a missing session when the status is 2xx.
    auto header = reply.header("Set-Cookie");
    if (!header || !is_visible_header_text(*header))
        return std::nullopt;
    return extract_cookie_pair(*header);
}

std::string describe_auth_error(HttpResponse const& reply, AuthLabel label)
{
    // Tested before the body is looked at, so a 429 gets the waiting message even when its body
    // carries an explanation.
    if (reply.status == 429) {
        // The wait is shown as the server wrote it, a date included.
        if (auto retry_after = reply.header("Retry-After"); retry_after && is_visible_header_text(*retry_after))
            return fmt::format("Quá nhiều yêu cầu {} — thử lại sau {} giây.", label.lower, *retry_after);
        return fmt::format("Quá nhiều yêu cầu {} — thử lại sau ít phút.", label.lower);
    }
    if (auto detail = auth_error_detail(reply.body))
        return fmt::format("{} thất bại ({}): {}", label.text, reply.status_text(), *detail);
    return fmt::format("{} thất bại (mã lỗi {}).", label.text, reply.status_text());
}

nlohmann::json register_body(std::string_view email, std::string_view password, std::optional<std::string> const& name)
{
    nlohmann::json body { { "email", std::string(email) }, { "password", std::string(password) } };
    // Without a name the key is left out altogether, not sent as null.
    if (name)
        body["name"] = *name;
    return body;
}

Result<std::string> post_credentials(std::string_view base_url, std::string_view path, nlohmann::json const& body,
    AuthLabel label, std::stop_token stop, std::chrono::milliseconds time_limit)
{
    auto reply = http_send_head_first(sign_in_post(base_url, path, body, std::move(stop), time_limit));
    if (!reply)
        return fail("Không kết nối được máy chủ {}: {}", label.lower, reply.error().message);
    auto const& response = reply->response;
    // Taken from the head but used only after the status check, so a cookie on a refused reply is
    // dropped. The checks run in the order status, cookie, body, and the first that fails picks
    // the message.
    auto cookie = first_set_cookie_pair(response);
    if (!response.is_success())
        return fail(describe_auth_error(response, label));
    if (!cookie)
        return fail("{} thành công nhưng máy chủ không trả phiên đăng nhập.", label.text);
    auto answer = reply->body();
    if (!answer)
        return fail("Phản hồi {} không hợp lệ: {}", label.lower, answer.error());
    if (auto checked = json::parse_record<AuthResponseBody>(*answer); !checked)
        return fail("Phản hồi {} không hợp lệ: {}", label.lower, checked.error());
    return std::move(*cookie);
}

Result<void> complete_sign_in(std::string const& cookie, SignInContext const& context)
{
    // A failed save returns here, leaving the session-expired notice as it was and the follow-up
    // not run.
    TRY(context.cookies.save(cookie));
    set_session_expired(false);
    // The callback is optional, and calling an empty std::function would throw.
    if (context.after_sign_in)
        context.after_sign_in(cookie);
    return {};
}

Result<void> login_email(std::string_view email, std::string_view password, SignInContext const& context)
{
    nlohmann::json body { { "email", std::string(trim(email)) }, { "password", std::string(password) } };
    auto cookie = TRY(post_credentials(account_api_base_url(), LOGIN_PATH, body, LOGIN_LABEL, context.stop,
        context.time_limit));
    return complete_sign_in(cookie, context);
}

Result<void> register_email(std::string_view email, std::string_view password, std::optional<std::string> const& name,
    SignInContext const& context)
{
    // A name of "  An " is sent as "An"; one of only spaces leaves this empty, so the body has no
    // `name`.
    std::optional<std::string> given_name;
    if (name && !trim(*name).empty())
        given_name = std::string(trim(*name));
    auto body = register_body(trim(email), password, given_name);
    auto cookie = TRY(post_credentials(account_api_base_url(), REGISTER_PATH, body, REGISTER_LABEL, context.stop,
        context.time_limit));
    return complete_sign_in(cookie, context);
}

Result<void> request_password_reset(std::string_view email, std::stop_token stop, std::chrono::milliseconds time_limit)
{
    nlohmann::json body { { "email", std::string(trim(email)) } };
    auto reply = http_send_head_first(
        sign_in_post(account_api_base_url(), FORGOT_PASSWORD_PATH, body, std::move(stop), time_limit));
    if (!reply)
        return fail("Không kết nối được máy chủ: {}", reply.error().message);
    // The status is the answer: the body of a 2xx reply is not read, so a cut one does not matter.
    if (!reply->response.is_success())
        return fail(describe_auth_error(reply->response, PASSWORD_RESET_LABEL));
    return {};
}

Result<void> logout(WorkerState& state, SessionCookieStore& cookies, std::function<void()> const& forget_crash_report_user)
{
    // An error here ends the sign-out before the crash reporter's user, the notice or the cookie
    // is touched.
    TRY(state.account_profile().set(std::nullopt));
    if (forget_crash_report_user)
        forget_crash_report_user();
    set_session_expired(false);
    // Both steps run before either result is looked at, so a failed deletion does not keep the
    // settings from being written. If both fail, the deletion's error is returned and the other is
    // dropped.
    auto cleared = cookies.clear();
    auto persisted = state.persist_all();
    if (!cleared)
        return cleared;
    return persisted;
}

}
