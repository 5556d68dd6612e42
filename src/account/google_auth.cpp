/*
 * Carries a Google sign-in from opening the browser page to handing over a session cookie.
 * Starting registers a pending state and puts it in the page's address; the callback link later
 * brings back a token, which is exchanged for the cookie that complete_sign_in receives. The two
 * halves share no variables here, only the pending state kept elsewhere. The state must be checked
 * before finish_google_login runs, because that function looks at the token alone.
 */
#include "account/google_auth.h"

#include <cstdio>

#include "net/head_first_reply.h"
#include "shell/link_url.h"
#include "shell/pending_login_states.h"
#include "state/account_api_base_url.h"

namespace zolta::auth {

namespace {

// A callback link as it may stand in a message: its query and fragment carry the hand-off token, so they are
// left out.
std::string_view callback_link_for_messages(std::string_view link)
{
    // Without a "?" or "#" find_first_of gives npos and the whole link is kept; "a:b?token=x"
    // becomes "a:b".
    return link.substr(0, link.find_first_of("?#"));
}

}

std::string google_sign_in_address(std::string_view base_url, std::string_view state)
{
    // The state is URL-safe base64 and needs no encoding.
    return fmt::format("{}/api/account/auth/google?desktop=1&state={}", base_url, state);
}

Result<std::string> login_google_start(UrlOpener const& open_url)
{
    auto base_url = account_api_base_url();
    // The state is registered before the browser opens, so even a very quick callback finds it
    // pending.
    auto address = google_sign_in_address(base_url, begin_login_state());
    // A page that fails to open leaves its state pending; the user simply starts again.
    auto opened = open_url ? open_url(address) : fail("no opener");
    if (!opened)
        return fail("Không mở được trình duyệt hệ thống: {}", opened.error());
    return address;
}

Result<std::string> parse_deep_link_token(std::string_view link)
{
    auto url = shell::parse_link_url(link);
    if (!url)
        return fail("Đường dẫn callback đăng nhập không hợp lệ: {}", callback_link_for_messages(link));
    // Only the query is searched. An empty token passes here and is left for the server to judge.
    auto token = url->query ? shell::first_form_value(*url->query, "token") : std::nullopt;
    if (!token)
        return fail("Thiếu tham số token trong đường dẫn callback đăng nhập.");
    return std::move(*token);
}

Result<std::string> exchange_desktop_handoff_token(std::string_view base_url, std::string_view token,
    std::stop_token stop, std::chrono::milliseconds time_limit)
{
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fmt::format("{}{}", base_url, DESKTOP_HANDOFF_EXCHANGE_PATH);
    request.set_json_body(nlohmann::json { { "token", std::string(token) } });
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;
    request.timeout = time_limit;
    request.stop = std::move(stop);
    auto reply = http_send_head_first(request);
    if (!reply)
        return fail("Không kết nối được máy chủ đăng nhập: {}", reply.error().message);
    // The session is in the head; the body is never read, so a cut one does not matter.
    auto const& response = reply->response;
    // The status is judged before the missing cookie, so a refused exchange reports the server's
    // error rather than a missing session.
    auto cookie = first_set_cookie_pair(response);
    if (!response.is_success())
        return fail(describe_auth_error(response, GOOGLE_LOGIN_LABEL));
    if (!cookie)
        return fail("{} thành công nhưng máy chủ không trả phiên đăng nhập.", GOOGLE_LOGIN_LABEL.text);
    return std::move(*cookie);
}

// Each step runs only if the one before it succeeded, so complete_sign_in is never called without
// a cookie.
Result<void> finish_google_login(std::string_view link, SignInContext const& context)
{
    auto token = TRY(parse_deep_link_token(link));
    auto cookie = TRY(exchange_desktop_handoff_token(account_api_base_url(), token, context.stop, context.time_limit));
    return complete_sign_in(cookie, context);
}

// Expects a link whose state has already been matched, since nothing on this path checks it. A run
// emits at most one event: completion with a null payload, or the error text.
void run_login_completion(std::string_view link, SignInContext const& context, LoginCompletionReport const& report)
{
    auto finished = finish_google_login(link, context);
    if (finished) {
        if (report.emit)
            report.emit(std::string(LOGIN_COMPLETE_EVENT), nullptr);
        return;
    }
    auto line = fmt::format("complete_google_login failed: {}", finished.error());
    if (report.write_error_line)
        report.write_error_line(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
    if (report.emit)
        report.emit(std::string(LOGIN_ERROR_EVENT), finished.error());
}

Result<void> complete_google_login(std::string_view link, SignInContext const& context)
{
    // This comes first so that a link with an unknown state never gets its token exchanged.
    if (!consume_login_state(link))
        return fail("Đường dẫn đăng nhập này không phải của lần đăng nhập đang chờ.");
    return finish_google_login(link, context);
}

}
