/*
 * Follows crash reports from the cached address and the on/off switch to the files on disk and the
 * posts a local server receives. Crashes run in death-test child processes, which share with the
 * test nothing but the report folder; the test then plays the next start by calling send_pending
 * on that folder. The reporter's switch, event count and user are global, so they are reset before
 * and after each test. A second fixture adds the application state and the command bindings, to
 * work the same switch through commands.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/crash_report.h"
#include "account/secret_store.h"
#include "account/session_cookie.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "state/worker_state.h"
#include "support/command_answers.h"
#include "support/passing_failures.h"
#include "support/standin_account_server.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

class CrashReportingTest : public StateFixture {
protected:
    void SetUp() override
    {
        auto started = StandinAccountServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        environment.set("ZOLTA_ACCOUNT_API_URL", server->base_url());
        crash_report::ENABLED = false;
        crash_report::EVENT_COUNT = 0;
        crash_report::clear_user();
    }

    void TearDown() override
    {
        crash_report::ENABLED = false;
        crash_report::EVENT_COUNT = 0;
        crash_report::clear_user();
    }

    std::string standin_dsn() const { return "http://standinkey@" + server->base_url().substr(7) + "/1"; }

    // Puts together by hand what send_pending needs, so the test process can send without calling
    // init, which runs only in the death-test children.
    crash_report::ClientOptions client_for(std::filesystem::path const& folder) const
    {
        return { .dsn = crash_report::parse_dsn(standin_dsn()).value(),
            .release = crash_report::release_name(),
            .environment = "production",
            .sample_rate = 1.0,
            .max_breadcrumbs = crash_report::MAX_BREADCRUMBS,
            .pending_dir = folder };
    }

    static std::vector<std::filesystem::path> pending_files(std::filesystem::path const& folder)
    {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        // The error_code forms make a folder that cannot be opened give an empty list instead of
        // an exception. Directory order is unspecified, so callers compare counts or a list of one
        // file.
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
            files.push_back(entry->path());
        return files;
    }

    // Lists each report posted to the server, including those it refused, in the order of its log.
    std::vector<Json> received_reports() const
    {
        std::vector<Json> reports;
        for (auto const& request : server->requests_to("/api/1/store/"))
            reports.push_back(Json::parse(request["body"].get<std::string>()));
        return reports;
    }

    std::unique_ptr<StandinAccountServer> server;
};

TEST_F(CrashReportingTest, TheAddressIsCachedForTheNextStart)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    crash_report::refresh_dsn_cache(*state);
    // Without a script the server hands out its own address, the same one that standin_dsn builds.
    EXPECT_EQ(state->cached_sentry_dsn().snapshot().value(), standin_dsn());
    EXPECT_NE(read_text(settings_path()).find(standin_dsn()), std::string::npos);

    // An unchanged address does not rewrite the settings file.
    std::filesystem::remove(settings_path());
    crash_report::refresh_dsn_cache(*state);
    // The file was removed first, so a write of any kind would have brought it back.
    EXPECT_FALSE(std::filesystem::exists(settings_path()));

    struct Case {
        std::string name;
        Json script;
        std::optional<std::string> expected;
    };
    auto route = [](Json script) {
        script["route"] = "GET /api/config/crash-reporting";
        return script;
    };
    // The cases share one state and run in this order, which matters: the second expects the
    // address the first one set, and the last has the fifth's address to clear.
    std::vector<Case> const cases {
        { "the status plays no part", route({ { "status", 500 }, { "json", { { "dsn", "https://k@other.example/2" } } } }),
            "https://k@other.example/2" },
        { "a body that does not fit changes nothing", route({ { "status", 200 }, { "body", "<html>" } }),
            "https://k@other.example/2" },
        { "a blank address clears it", route({ { "status", 200 }, { "json", { { "dsn", "   " } } } }), std::nullopt },
        { "so does a missing one", route({ { "status", 200 }, { "json", Json::object() } }), std::nullopt },
        { "kept as received", route({ { "status", 200 }, { "json", { { "dsn", " https://k@h/3 " } } } }), " https://k@h/3 " },
        { "null clears it", route({ { "status", 200 }, { "json", { { "dsn", nullptr } } } }), std::nullopt },
    };
    for (auto const& test : cases) {
        ASSERT_TRUE(server->script(test.script));
        crash_report::refresh_dsn_cache(*state);
        EXPECT_EQ(state->cached_sentry_dsn().snapshot().value(), test.expected) << test.name;
    }
    // A cleared address is written as an explicit null. The file was deleted above, so this also
    // shows that the changes in the cases were saved.
    EXPECT_NE(read_text(settings_path()).find(R"("cached_sentry_dsn": null)"), std::string::npos);

    environment.set("ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:1");
    // The last case left the address empty. A value is set here because a refresh that wrongly
    // cleared it would otherwise go unnoticed.
    ASSERT_TRUE(state->cached_sentry_dsn().set("https://k@h/4"));
    crash_report::refresh_dsn_cache(*state);
    EXPECT_EQ(state->cached_sentry_dsn().snapshot().value(), "https://k@h/4") << "no reply changes nothing";
}

TEST_F(CrashReportingTest, ASwitchedOffReporterCapturesNothing)
{
    TempDir folder;
    // EXPECT_DEATH runs the block in a child process, so the switch and client set by init do not
    // reach this one. The child dies whether reports are on or off; the difference is whether it
    // leaves a file in the folder.
    EXPECT_DEATH(
        {
            crash_report::init(false, standin_dsn(), folder.path());
            crash_report::panic("not reported");
        },
        "");
    EXPECT_TRUE(pending_files(folder.path()).empty());

    // Without a valid address no client exists, so nothing is captured whatever the switch.
    EXPECT_DEATH(
        {
            crash_report::init(true, "not a dsn", folder.path());
            crash_report::panic("not reported");
        },
        "");
    EXPECT_TRUE(pending_files(folder.path()).empty());
}

TEST_F(CrashReportingTest, ACrashIsWrittenThenSentByTheNextStart)
{
    TempDir folder;
    ::setenv("QUORVEX_SENTRY_TEST", "1", 1);
    // The child inherits QUORVEX_SENTRY_TEST, which trigger_test_panic requires before it will
    // crash. The user is set in this child alone.
    EXPECT_DEATH(
        {
            crash_report::init(true, standin_dsn(), folder.path());
            crash_report::set_user("u_1", "lan@example.com");
            (void)crash_report::trigger_test_panic();
        },
        "");
    ::unsetenv("QUORVEX_SENTRY_TEST");
    ASSERT_EQ(pending_files(folder.path()).size(), 1u);

    // A fatal signal writes the report rendered in advance.
    EXPECT_DEATH(
        {
            crash_report::init(true, standin_dsn(), folder.path());
            std::raise(SIGILL);
        },
        "");
    // The second report gets a file name of its own and does not overwrite the first.
    ASSERT_EQ(pending_files(folder.path()).size(), 2u);

    // A report cut short is dropped rather than blocking the others.
    write_text(folder / "crash-0-broken.json", R"({"level": "fat)");

    // The next start, with reports still on.
    crash_report::ENABLED = true;

    // The service is down: everything stays for a later start.
    ASSERT_TRUE(server->script({ { "route", "POST /api/{project}/store/" }, { "status", 503 } }));
    // The folder holds two whole reports and the broken one. The first post uses up the 503 and
    // sending stops there, which is why the log counts three posts in the end and not four. The
    // broken file goes even though the service is down.
    crash_report::send_pending(client_for(folder.path()));
    EXPECT_EQ(pending_files(folder.path()).size(), 2u);

    crash_report::send_pending(client_for(folder.path()));
    EXPECT_TRUE(pending_files(folder.path()).empty());
    auto reports = received_reports();
    ASSERT_EQ(reports.size(), 3u) << "one refused, then two taken";
    // Entry 0 is the refused post, sent again later. Which crash comes first among entries 1 and 2
    // is not relied on, so the panic is found by its message.
    auto const& panic = reports[1]["exception"]["values"][0]["value"] == "zolta crash-report smoke test (deliberate)"
        ? reports[1]
        : reports[2];
    // Compares addresses, not contents: if the panic is entry 1, the signal is entry 2, and the
    // other way round.
    auto const& signal = &panic == &reports[1] ? reports[2] : reports[1];

    // The release is compared with a literal, so a change in what release_name returns has to be
    // made here too.
    EXPECT_EQ(panic["release"], "quorvex-app@0.3.15");
    EXPECT_EQ(panic["environment"], "production");
    EXPECT_EQ(panic["level"], "fatal");
    // This JSON type keeps its keys sorted, so email comes before id whatever the order in which
    // they were set.
    EXPECT_EQ(panic["user"].dump(), R"({"email":"lan@example.com","id":"u_1"})");
    EXPECT_EQ(panic["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(signal["exception"]["values"][0]["type"], "SIGILL");
    // The child that raised the signal did not call set_user, and its report then lacks the key
    // altogether instead of holding null.
    EXPECT_FALSE(signal.contains("user"));
    EXPECT_TRUE(signal["timestamp"].is_number());
    auto auth = StandinAccountServer::header_of(server->requests_to("/api/1/store/").back(), "X-Sentry-Auth");
    EXPECT_NE(auth.find("sentry_key=standinkey"), std::string::npos) << auth;
}

TEST_F(CrashReportingTest, ReportsAreNeverSentOnceReportingIsOff)
{
    TempDir folder;
    // Complete, readable reports, so the switch is the one thing that can keep them from being
    // sent.
    auto report = crash_report::fatal_report("written while reports were on");
    report["user"] = { { "id", "u_1" }, { "email", "lan@example.com" } };
    write_text(folder / "crash-1-1-0.json", report.dump());
    write_text(folder / "crash-2-1-0.json", report.dump());

    // A later start with reports switched off in between: nothing leaves, and the reports are gone.
    crash_report::ENABLED = false;
    // With reports off this call still has work to do: it deletes the waiting files without
    // posting them.
    crash_report::send_pending(client_for(folder.path()));
    EXPECT_TRUE(received_reports().empty());
    EXPECT_TRUE(pending_files(folder.path()).empty());
}

TEST_F(CrashReportingTest, APendingReportIsDeletedOnlyOnceItWasReadAndSent)
{
    TempDir folder;
    auto const report = crash_report::fatal_report("waiting to be sent").dump();
    write_text(folder / "crash-1-1-0.json", report);
    // Something a report cannot be read from at all.
    std::filesystem::create_directory(folder / "crash-2-1-0.json");
    // By name this report comes after the unreadable entry, which must not keep it from being
    // sent.
    write_text(folder / "crash-3-1-0.json", report);
    crash_report::ENABLED = true;

    {
        // A start whose exit begins while its reports go out: no report can be read now.
        ExitBegun exit;
        // ExitBegun lasts to the end of this block, so the same call made after it can read the
        // files again. Failing to read now must not be taken for a broken report, which would be
        // deleted.
        crash_report::send_pending(client_for(folder.path()));
    }
    EXPECT_TRUE(received_reports().empty());
    EXPECT_EQ(pending_files(folder.path()).size(), 3u) << "a report that could not be read now was deleted";

    crash_report::send_pending(client_for(folder.path()));
    EXPECT_EQ(received_reports().size(), 2u);
    // The directory is neither sent nor removed, while the two reports around it are both.
    EXPECT_EQ(pending_files(folder.path()), std::vector<std::filesystem::path> { folder / "crash-2-1-0.json" })
        << "what was never read is not deleted";
}

// The switch and the account named on reports, through the commands.
class CrashReportCommandsTest : public CrashReportingTest {
protected:
    // The base class goes first: it starts the server, sets its address and switches reports off
    // before the state is created and the commands are bound.
    void SetUp() override
    {
        CrashReportingTest::SetUp();
        state = create_state();
        ASSERT_TRUE(state);
        app.manage(state);
        shell::bind_account_commands(bindings);
        // Starts signed out even if the store still holds a cookie; TearDown clears it again.
        ASSERT_TRUE(auth::clear_session_cookie());
    }

    void TearDown() override
    {
        // Ends the runtime before the base class clears the reporter's user, so that a task still
        // running cannot set it again afterwards.
        runtime.shutdown();
        (void)auth::clear_session_cookie();
        CrashReportingTest::TearDown();
    }

    // Needs the name both in the command table and among the bindings. If either lacks it, the
    // result is a "not bound" error, which a test sees like any other failed command.
    Result<nlohmann::ordered_json> invoke(std::string_view name, Json args = Json::object())
    {
        auto const* row = shell::find_command(name);
        for (auto const& [bound, handler] : bindings.entries()) {
            if (row && bound == name)
                return answer_value(shell::dispatch_command(*row, handler, app, args));
        }
        return fail("not bound: {}", name);
    }

    // Registers over plain HTTP and saves just the name and value of the cookie. The application's
    // own sign-in is bypassed, so the switch is what first brings the identity in.
    void sign_in()
    {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = server->base_url() + "/api/account/auth/register";
        request.set_json_body({ { "email", "lan@example.com" }, { "password", "password1" }, { "name", "Lan" } });
        request.timeout = EVENT_PATIENCE;
        auto reply = http_send(request);
        ASSERT_TRUE(reply && reply->is_success());
        ASSERT_TRUE(auth::save_session_cookie(std::string(auth::extract_cookie_pair(reply->header("Set-Cookie").value()).value())));
    }

    std::shared_ptr<WorkerState> state;
    // Declared before the application handle that is built from it, so it is constructed first and
    // destroyed after it.
    Runtime runtime { 2 };
    shell::AppHandle app { runtime, {} };
    shell::CommandBindings bindings;
};

TEST_F(CrashReportCommandsTest, TheSwitchDecidesAtOnceAndCarriesTheIdentity)
{
    EXPECT_EQ(invoke("get_sentry_enabled").value(), ordered_json(false));
    sign_in();

    ASSERT_EQ(invoke("set_sentry_enabled", { { "enabled", true } }).value(), ordered_json(nullptr));
    // The switch is already on when the command returns; the identity follows later, from a task.
    EXPECT_TRUE(crash_report::ENABLED);
    // The identity refresh runs as a task; waiting for the application's tasks to end waits for it.
    app.stop_background_tasks();
    EXPECT_EQ(crash_report::current_user().dump(), R"({"email":"lan@example.com","id":"u_1"})");
    EXPECT_EQ(state->account_profile().snapshot().value(),
        (AccountProfile { .id = "u_1", .email = "lan@example.com", .name = "Lan" }));
    EXPECT_EQ(invoke("get_sentry_enabled").value(), ordered_json(true));
    EXPECT_NE(read_text(settings_path()).find(R"("sentry_enabled": true)"), std::string::npos);

    // A report written by a crash while reports were on, waiting for the next start.
    auto const pending_dir = crash_report::default_pending_dir().value();
    write_text(pending_dir / "crash-1-1-0.json", crash_report::fatal_report("pending").dump());

    // Once this command has returned, the switch is off, the user is forgotten and the waiting
    // file is deleted.
    ASSERT_TRUE(invoke("set_sentry_enabled", { { "enabled", false } }));
    EXPECT_FALSE(crash_report::ENABLED);
    EXPECT_TRUE(crash_report::current_user().is_null());
    EXPECT_TRUE(pending_files(pending_dir).empty()) << "turning reports off deletes what waits to be sent";

    // While reports are off the identity is not fetched at all.
    auto profile_reads = server->requests_to("/api/account/me").size();
    // Called directly with a valid cookie, so the missing request can be due only to the switch.
    crash_report::refresh_crash_report_identity(*state, auth::load_session_cookie().value().value());
    EXPECT_EQ(server->requests_to("/api/account/me").size(), profile_reads);
    EXPECT_TRUE(crash_report::current_user().is_null());

    // From here on the setting cannot be locked. Both commands report that, and the failed attempt
    // to switch on leaves the reporter off.
    state->sentry_enabled().break_for_testing();
    EXPECT_EQ(invoke("get_sentry_enabled").error(), "Failed to lock sentry enabled");
    EXPECT_EQ(invoke("set_sentry_enabled", { { "enabled", true } }).error(), "Failed to lock sentry enabled");
    EXPECT_FALSE(crash_report::ENABLED);
}

TEST_F(CrashReportCommandsTest, TheTestCrashNeedsItsSwitch)
{
    // The value has to be exactly 1: "true" is refused with the same message that names the needed
    // setting.
    environment.set("QUORVEX_SENTRY_TEST", "true");
    EXPECT_EQ(invoke("trigger_test_panic").error(), "QUORVEX_SENTRY_TEST=1 chưa bật");
}

}
