/*
 * Binds handlers for the account commands: sign-in and sign-out, the account's profile,
 * notifications, feedback, and the telemetry and crash-report switches. A handler takes its
 * arguments by key from the call, passes them to the service that does the work, and answers the
 * service's value, or JSON null where there is none to give; TRY ends it early with the service's
 * error. The sign-in paths share one context, and they work on the process-wide session cookies
 * that the profile and notification handlers also use. A Google sign-in may also be completed from
 * a link, outside command dispatch.
 */
#include "shell/commands/command_domains.h"

#include "account/account_profile_service.h"
#include "account/crash_report.h"
#include "account/email_auth.h"
#include "account/feedback.h"
#include "account/google_auth.h"
#include "account/notifications.h"
#include "account/secret_storage.h"
#include "account/session_cookie.h"
#include "account/telemetry.h"
#include "shell/background_tasks.h"
#include "state/account_api_base_url.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// Every sign-in stores the process's session cookie and then brings the crash-report identity up to date for
// it. The calls end within their time limit (auth::SIGN_IN_TIME_LIMIT), or sooner at the application's exit.
auth::SignInContext sign_in_context(AppHandle& app)
{
    return {
        .cookies = auth::process_session_cookies(),
        .after_sign_in =
            [&app](std::string const& cookie) {
                // The state is looked up when the sign-in succeeds, not when the context is built.
                // If none is registered by then, the identity update is skipped and the sign-in
                // still stands. The lambda holds `app` by reference, so the application handle
                // must outlive it.
                if (auto state = app.worker_state())
                    refresh_crash_report_identity(*state, cookie);
            },
        .stop = app.runtime().stop_token(),
    };
}

// The person's browser: the desktop opener started with an argument vector and not waited for, or in a start
// without a window the page, which is not waited for either.
auth::UrlOpener browser_opener(AppHandle& app)
{
    // The closure outlives this function and keeps only a reference, so `app` has to live as long
    // as the opener is in use.
    return [&app](std::string const& url) { return app.open_url(url); };
}

}

// Nobody waits for a reply here, unlike `complete_google_login`, so no result is returned; the
// emit callback is what lets the completion raise events in the application.
void complete_login_from_link(AppHandle& app, std::string const& link)
{
    auth::run_login_completion(link, sign_in_context(app),
        {
            .emit = [&app](std::string event, ordered_json payload) { app.emit(std::move(event), std::move(payload)); },
            .write_error_line = {},
        });
}

// The names and argument keys used here must match the rows in command_table.cpp. Binding only
// collects the pairs; an unknown or repeated name is refused later, by build_command_registry. The
// handlers capture nothing and get all they need from the call.
void bind_account_commands(CommandBindings& bindings)
{
    bindings.bind("login_email", [](CommandCall const& call) -> CommandResult {
        auto email = TRY(call.args().text("email"));
        auto password = TRY(call.args().text("password"));
        // The row injects `state` although the handler does not use it directly, so the dispatcher
        // turns the call away while the state is not registered.
        TRY(auth::login_email(email, password, sign_in_context(call.app())));
        return ordered_json(nullptr);
    });
    bindings.bind("register_email", [](CommandCall const& call) -> CommandResult {
        auto email = TRY(call.args().text("email"));
        auto password = TRY(call.args().text("password"));
        auto name = TRY(call.args().optional_text("name"));
        TRY(auth::register_email(email, password, name, sign_in_context(call.app())));
        return ordered_json(nullptr);
    });
    bindings.bind("request_password_reset", [](CommandCall const& call) -> CommandResult {
        auto email = TRY(call.args().text("email"));
        // Takes only the stop token, not a sign-in context: no session results from this call. Its
        // row injects nothing, so it does not depend on registered state.
        TRY(auth::request_password_reset(email, call.app().runtime().stop_token()));
        return ordered_json(nullptr);
    });
    bindings.bind("logout", [](CommandCall const& call) -> CommandResult {
        // forget_crash_report_user is passed as a function, which leaves it to the logout to call
        // it at the right point.
        TRY(auth::logout(call.state(), auth::process_session_cookies(), forget_crash_report_user));
        return ordered_json(nullptr);
    });
    bindings.bind("get_session_expired",
        [](CommandCall const&) -> CommandResult { return ordered_json(auth::session_expired()); });
    // "file" while the session is kept in the private file for want of a Secret Service, which the Account
    // screen says in a line; "secret-service" otherwise.
    bindings.bind("get_secret_storage",
        [](CommandCall const&) -> CommandResult { return ordered_json(auth::secret_storage_kind()); });

    bindings.bind("login_google_start", [](CommandCall const& call) -> CommandResult {
        // Only starts the sign-in. It is finished by a separate call, either
        // `complete_google_login` with the callback URL or complete_login_from_link.
        return ordered_json(TRY(auth::login_google_start(browser_opener(call.app()))));
    });
    bindings.bind("complete_google_login", [](CommandCall const& call) -> CommandResult {
        auto callback_url = TRY(call.args().text("callbackUrl"));
        TRY(auth::complete_google_login(callback_url, sign_in_context(call.app())));
        return ordered_json(nullptr);
    });

    bindings.bind("get_account_profile", [](CommandCall const&) -> CommandResult {
        return to_reply(TRY(account::get_account_profile(auth::process_session_cookies())));
    });
    bindings.bind("update_account_name", [](CommandCall const& call) -> CommandResult {
        auto name = TRY(call.args().text("name"));
        return to_reply(TRY(account::update_account_name(auth::process_session_cookies(), name)));
    });

    bindings.bind("get_notifications", [](CommandCall const&) -> CommandResult {
        return to_reply(TRY(notifications::get_notifications(auth::process_session_cookies())));
    });
    bindings.bind("mark_notifications_read", [](CommandCall const& call) -> CommandResult {
        // Both arguments are required by the row, so a caller that sets `all` to true must still
        // send an `ids` array.
        auto ids = TRY(call.args().text_list("ids"));
        auto all = TRY(call.args().boolean("all"));
        return ordered_json(TRY(notifications::mark_notifications_read(auth::process_session_cookies(), ids, all)));
    });

    bindings.bind("get_feedback_context", [](CommandCall const& call) -> CommandResult {
        return to_reply(feedback::collect_context(call.state().app_data_dir()));
    });
    bindings.bind("read_feedback_screenshot", [](CommandCall const& call) -> CommandResult {
        auto file = TRY(call.args().path("filePath"));
        return ordered_json(TRY(feedback::read_image_as_base64(std::filesystem::path(file))));
    });
    bindings.bind("submit_feedback", [](CommandCall const& call) -> CommandResult {
        // Designated initializers have to follow the member order of FeedbackRequest, which is not
        // the order of the row. This does not change which bad argument a refusal names, because
        // the dispatcher has already read them in the row's order.
        FeedbackRequest report { .app_version = TRY(call.args().text("appVersion")),
            .description = TRY(call.args().text("description")),
            .os = TRY(call.args().text("os")),
            .screenshot_base64 = TRY(call.args().optional_text("screenshotBase64")),
            .worker_log_tail = TRY(call.args().text("workerLogTail")) };
        // The failure is rebuilt from its text, so only the message travels on to the caller.
        auto sent = feedback::submit(account_api_base_url(), report);
        if (!sent)
            return fail(sent.error().text());
        return ordered_json(nullptr);
    });

    bindings.bind("get_telemetry_enabled", [](CommandCall const& call) -> CommandResult {
        return ordered_json(TRY(telemetry::get_telemetry_enabled(call.state())));
    });
    bindings.bind("set_telemetry_enabled", [](CommandCall const& call) -> CommandResult {
        // The inner TRY runs first, so an unreadable `enabled` returns before the setting is
        // touched.
        TRY(telemetry::set_telemetry_enabled(call.state(), TRY(call.args().boolean("enabled"))));
        return ordered_json(nullptr);
    });

    bindings.bind("get_sentry_enabled", [](CommandCall const& call) -> CommandResult {
        return ordered_json(TRY(crash_report::get_sentry_enabled(call.state())));
    });
    bindings.bind("set_sentry_enabled", [](CommandCall const& call) -> CommandResult {
        auto enabled = TRY(call.args().boolean("enabled"));
        // The row injects only the application, so the dispatcher has not checked for the state.
        // Looking it up here lets a call during startup get a sentence that a person can act on;
        // without the test, the dereference below would have nothing to refer to.
        auto state = call.app().worker_state();
        if (!state)
            return fail("The application is still starting; try again in a moment.");
        TRY(crash_report::set_sentry_enabled(call.app(), *state, enabled));
        return ordered_json(nullptr);
    });
    bindings.bind("trigger_test_panic", [](CommandCall const&) -> CommandResult {
        TRY(crash_report::trigger_test_panic());
        return ordered_json(nullptr);
    });
}

}
