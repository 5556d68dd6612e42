#include "shell/commands/command_domains.h"

#include "account/account_profile_service.h"
#include "account/email_auth.h"
#include "account/google_auth.h"
#include "account/session_cookie.h"
#include "shell/background_tasks.h"
#include "shell/inline_commands.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// Every sign-in stores the process's session cookie and then brings the crash-report identity up to date for
// it. The calls have no time limit of their own; the application's exit ends them.
auth::SignInContext sign_in_context(AppHandle& app)
{
    return {
        .cookies = auth::process_session_cookies(),
        .after_sign_in =
            [&app](std::string const& cookie) {
                if (auto state = app.worker_state())
                    refresh_crash_report_identity(*state, cookie);
            },
        .stop = app.runtime().stop_token(),
    };
}

// The system's default browser, through the desktop opener started with an argument vector and not waited for.
auth::UrlOpener browser_opener(AppHandle& app)
{
    return [&app](std::string const& url) { return app.start_program({ std::string(DESKTOP_OPENER), url }); };
}

}

void complete_login_from_link(AppHandle& app, std::string const& link)
{
    auth::run_login_completion(link, sign_in_context(app),
        {
            .emit = [&app](std::string event, ordered_json payload) { app.emit(std::move(event), std::move(payload)); },
            .write_error_line = {},
        });
}

void bind_account_commands(CommandBindings& bindings)
{
    bindings.bind("login_email", [](CommandCall const& call) -> CommandResult {
        auto email = TRY(call.args().text("email"));
        auto password = TRY(call.args().text("password"));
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
        TRY(auth::request_password_reset(email, call.app().runtime().stop_token()));
        return ordered_json(nullptr);
    });
    bindings.bind("logout", [](CommandCall const& call) -> CommandResult {
        TRY(auth::logout(call.state(), auth::process_session_cookies(), forget_crash_report_user));
        return ordered_json(nullptr);
    });
    bindings.bind("get_session_expired",
        [](CommandCall const&) -> CommandResult { return ordered_json(auth::session_expired()); });

    bindings.bind("login_google_start", [](CommandCall const& call) -> CommandResult {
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
}

}
