#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/telemetry.h"
#include "core/time.h"
#include "net/http_server.h"
#include "state/worker_state.h"
#include "store/install_manifest.h"
#include "support/standin_account_server.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// The worker's two routes that the pass reads, answering what the test sets and recording what it received.
class UsageWorker {
public:
    // The handlers capture `this`, so the object must stay where it is while the server runs; the
    // fixture keeps it behind a `unique_ptr`.
    explicit UsageWorker(std::string token)
        : m_token(std::move(token))
    {
        net::HttpRouter router;
        router.add("GET", "/runner/usage/summary", [this](net::HttpRequest const& request) {
            std::lock_guard lock(m_mutex);
            // Recorded before the token is checked, so a refused request counts as asked too, and
            // an empty `summaries()` means that no request for a summary came in.
            summary_requests.push_back({ { "since", std::string(request.query_value("since").value_or("")) },
                { "token", std::string(request.header("x-quorvex-worker-token").value_or("")) } });
            if (request.header("x-quorvex-worker-token") != m_token)
                return net::HttpResponse::json(401, R"({"error":"token"})");
            return net::HttpResponse::json(summary_status, summary_body);
        });
        // This route notes the token but does not demand it, which lets a test see that the probe
        // sends none.
        router.add("GET", "/worker-status", [this](net::HttpRequest const& request) {
            std::lock_guard lock(m_mutex);
            status_tokens.push_back(std::string(request.header("x-quorvex-worker-token").value_or("")));
            return net::HttpResponse::json(200, status_body);
        });
        // Port 0 lets the system pick a free port, which `port()` then reports.
        auto started = net::HttpServer::start({ .host = "127.0.0.1",
                                                    .port = 0,
                                                    .max_body_bytes = 1024 * 1024 }, std::move(router));
        // A failed start leaves `m_server` null and `port()` at 0, which `SetUp` turns into a test
        // failure.
        if (started)
            m_server = std::move(*started);
    }
    ~UsageWorker()
    {
        // Stopped before the members that the handlers use are destroyed.
        if (m_server)
            m_server->stop();
    }

    std::uint16_t port() const { return m_server ? m_server->port() : 0; }

    std::vector<Json> summaries()
    {
        std::lock_guard lock(m_mutex);
        return summary_requests;
    }

    // The replies of the next pass; the tests change them between passes, not during one. By
    // default the worker is healthy and has no runs.
    int summary_status { 200 };
    std::string summary_body { R"({"days": []})" };
    std::string status_body { R"({"ok": true, "version": "9.9.9"})" };
    std::vector<std::string> status_tokens;

private:
    std::string m_token;
    std::mutex m_mutex;
    std::vector<Json> summary_requests;
    std::unique_ptr<net::HttpServer> m_server;
};

// Holds a state whose account server and worker are both local, with the switch on, a device id
// set and no day sent yet, so a pass goes through unless a test changes something.
class TelemetryPassTest : public StateFixture {
protected:
    void SetUp() override
    {
        auto started = StandinAccountServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // The address and the settings file have to be in place before `create_state`, so that the
        // state starts out with both.
        environment.set("ZOLTA_ACCOUNT_API_URL", server->base_url());
        // A settings file without the switch's key: the switch reads as on. (A first start without any settings
        // file reads it as off.)
        write_text(settings_path(), "{}");
        state = create_state();
        ASSERT_TRUE(state);
        worker = std::make_unique<UsageWorker>(state->worker_token());
        ASSERT_NE(worker->port(), 0);
        // Points the state at the fake worker, so no real worker process is needed.
        state->worker_port() = worker->port();
        ASSERT_TRUE(state->device_id().set("device-1"));
        // A fixed today keeps the reported window the same whenever the test runs: yesterday is
        // 2026-12-12 and a first report starts on 2026-12-06.
        services.today = [] { return telemetry::parse_day("2026-12-13").value(); };
        // Replaces the lookup in the install manifest: `shop-flow` counts as a store flow and
        // other ids as custom ones.
        services.store_versions = [](WorkerState&) { return telemetry::StoreVersions { { "shop-flow", "1.4.0" } }; };
    }

    // The body of each upload the server received, rejected ones included, in the order they came.
    std::vector<Json> uploads() const
    {
        std::vector<Json> bodies;
        for (auto const& request : server->requests_to(telemetry::DAILY_PATH))
            bodies.push_back(Json::parse(request["body"].get<std::string>()));
        return bodies;
    }

    // No value means that no report has been accepted yet; a state that cannot be read fails the
    // test through `value()`.
    std::optional<std::string> stored_day() { return state->last_telemetry_sent_day().snapshot().value(); }

    std::unique_ptr<StandinAccountServer> server;
    std::shared_ptr<WorkerState> state;
    std::unique_ptr<UsageWorker> worker;
    telemetry::PassServices services;
};

TEST_F(TelemetryPassTest, FirstReportCoversTheLastSevenDaysOnce)
{
    // The days cover three cases: a store flow and a flow without an id on the 10th, an entry for
    // today that must be left out, and days the worker does not mention at all.
    worker->summary_body = R"({"days": [
        {"day": "2026-12-10", "flows": [
            {"flow_id": "shop-flow", "flow_name": "Shop", "runs": 2, "ok": 1, "failed": 1, "cancelled": 0,
             "total_duration_ms": 5000, "errors": [{"error_kind": "timeout", "node_type": "click", "node_id": "n1", "count": 1}]},
            {"flow_id": null, "flow_name": "Mine", "runs": 1, "ok": 1, "failed": 0, "cancelled": 0, "total_duration_ms": 10}]},
        {"day": "2026-12-13", "flows": [{"runs": 1, "ok": 1, "failed": 0, "cancelled": 0, "total_duration_ms": 1}]}]})";

    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Sent);
    auto summaries = worker->summaries();
    ASSERT_EQ(summaries.size(), 1u);
    // Seven days back from the 13th is the 6th, and the window runs from there through the 12th.
    EXPECT_EQ(summaries[0]["since"], "2026-12-06");
    EXPECT_EQ(summaries[0]["token"], state->worker_token());
    EXPECT_EQ(worker->status_tokens, std::vector<std::string> { "" }) << "the status probe carries no token";

    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    auto const& payload = sent[0];
    EXPECT_EQ(payload["device_id"], "device-1");
    EXPECT_EQ(payload["worker_version"], "9.9.9");
    EXPECT_EQ(payload["os"], "linux");
    ASSERT_EQ(payload["days"].size(), 7u);
    // A day the worker has nothing for is still sent, with an empty list of flows.
    EXPECT_EQ(payload["days"][0].dump(), R"({"day":"2026-12-06","flows":[]})");
    EXPECT_EQ(payload["days"][6]["day"], "2026-12-12") << "today is never reported";
    // Index 4 is 2026-12-10, counted from the 6th.
    auto const& flows = payload["days"][4]["flows"];
    ASSERT_EQ(flows.size(), 2u) << payload["days"][4].dump();
    EXPECT_EQ(flows[0]["kind"], "store");
    EXPECT_EQ(flows[0]["flow_version"], "1.4.0");
    // A flow without an id in the store versions goes out as `custom`, so neither its id nor its
    // name leaves the machine.
    EXPECT_EQ(flows[1]["flow"], "custom");
    EXPECT_EQ(payload.dump().find("Mine"), std::string::npos) << "flow names are never sent";
    // The report must not carry the session cookie, which would tie the usage to an account.
    EXPECT_EQ(StandinAccountServer::header_of(server->requests_to(telemetry::DAILY_PATH)[0], "Cookie"), "");

    EXPECT_EQ(stored_day(), "2026-12-12");
    EXPECT_NE(read_text(settings_path()).find(R"("last_telemetry_sent_day": "2026-12-12")"), std::string::npos);

    // Yesterday is reported: the next pass asks nobody.
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::AlreadySent);
    // Both counts stay at one, so the second pass stopped before asking the worker.
    EXPECT_EQ(worker->summaries().size(), 1u);
    EXPECT_EQ(uploads().size(), 1u);
}

// The last day sent is covered again along with the day before it: with the 10th stored, the
// window is the 9th, 10th, 11th and 12th, four days in all.
TEST_F(TelemetryPassTest, LaterReportsStartTheDayBeforeTheLastOneSent)
{
    ASSERT_TRUE(state->last_telemetry_sent_day().set("2026-12-10"));
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Sent);
    EXPECT_EQ(worker->summaries().at(0)["since"], "2026-12-09");
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]["days"].size(), 4u);
    EXPECT_EQ(sent[0]["days"][0]["day"], "2026-12-09");
}

TEST_F(TelemetryPassTest, StoreFlowsAreTheInstallManifestsEntries)
{
    EXPECT_TRUE(telemetry::installed_store_versions(*state).empty()) << "no manifest yet";

    ASSERT_TRUE(store::write_manifest_entry(state->store_manifest_path(), "shop-flow",
        ManifestEntry { .flow_id = "shop-flow", .version = "2.1.0", .installed_at = 1, .source_hash = "h" }));
    // The slug and the flow id differ here on purpose; with equal ones, a lookup keyed by the
    // wrong field would go unnoticed.
    ASSERT_TRUE(store::write_manifest_entry(state->store_manifest_path(), "renamed-slug",
        ManifestEntry { .flow_id = "other-id", .version = "0.9.0", .installed_at = 1, .source_hash = "h" }));
    // Keyed by the slug, which is what the worker reports as the flow id of a store flow.
    EXPECT_EQ(telemetry::installed_store_versions(*state),
        (telemetry::StoreVersions { { "renamed-slug", "0.9.0" }, { "shop-flow", "2.1.0" } }));

    // Puts the real manifest lookup back in place of the fixture's fixed answer, so the version in
    // the upload comes from the entries written above.
    services.store_versions = telemetry::default_pass_services().store_versions;
    worker->summary_body = R"({"days": [{"day": "2026-12-11", "flows": [
        {"flow_id": "shop-flow", "runs": 1, "ok": 1, "failed": 0, "cancelled": 0, "total_duration_ms": 5}]}]})";
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Sent);
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    // Index 5 is 2026-12-11 in the window that starts on the 6th.
    auto const& flows = sent[0]["days"][5]["flows"];
    ASSERT_EQ(flows.size(), 1u) << sent[0].dump();
    EXPECT_EQ(flows[0]["kind"], "store");
    EXPECT_EQ(flows[0]["flow_version"], "2.1.0");
}

// The stand-in worker program counts the runs it has seen on the current local day; with the clock moved one
// day on, that day is the one reported.
TEST_F(TelemetryPassTest, ReportsTheStandInWorkersRuns)
{
    StandinWorkerOptions options;
    options.token = state->worker_token();
    options.instance = "telemetry";
    auto started = StandinWorker::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    auto standin = std::move(*started);
    state->worker_port() = standin->port();

    // Starts a run and then waits for its end, so that its result is counted before the pass asks
    // for the summary. A failed assertion leaves only this lambda, not the test.
    auto run = [&](std::string const& run_id, std::string const& flow_id, std::string const& node_type) {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = standin->base_url() + "/runner/run";
        request.timeout = EVENT_PATIENCE;
        request.set_header("x-quorvex-worker-token", state->worker_token());
        request.set_json_body({ { "run_id", run_id }, { "source", "ui" },
            { "flow", { { "id", flow_id }, { "nodes", { { { "id", "n1" }, { "type", node_type } } } } } } });
        auto reply = http_send(request);
        ASSERT_TRUE(reply && reply->is_success()) << run_id;
        HttpRequest wait;
        wait.url = fmt::format("{}/__standin/runs/{}/wait?timeout_ms={}", standin->base_url(), run_id, EVENT_PATIENCE.count());
        wait.timeout = EVENT_PATIENCE;
        wait.set_header("x-quorvex-worker-token", state->worker_token());
        auto ended = http_send(wait);
        ASSERT_TRUE(ended && ended->is_success()) << run_id;
    };
    run("r1", "shop-flow", "open_page");
    // `mine` is not among the store versions, so this run is reported as custom, and its node type
    // makes it the one failed run.
    run("r2", "mine", "standin_fail");
    run("r3", "shop-flow", "open_page");

    auto const today = telemetry::parse_day(day_text_local(now_millis())).value();
    // With today moved to tomorrow, the day the runs happened on becomes yesterday, the last day
    // of the window. Without the move it would be left out as unfinished.
    services.today = [today] { return today + std::chrono::days(1); };
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Sent);
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["worker_version"], "0.0.0-standin") << sent[0].dump();
    auto const& last_day = sent[0]["days"].back();
    EXPECT_EQ(last_day["day"], telemetry::day_text(today));
    // The JSON library writes object keys in sorted order, so the text can be compared as a whole.
    // The runs `r1` and `r3` of the same flow are added up into one entry with `runs` 2.
    EXPECT_EQ(last_day["flows"].dump(),
        R"([{"cancelled":0,"errors":[],"failed":0,"flow":"shop-flow","flow_version":"1.4.0","kind":"store","ok":2,)"
        R"("runs":2,"total_duration_ms":0},{"cancelled":0,"errors":[],"failed":1,"flow":"custom",)"
        R"("flow_version":null,"kind":"custom","ok":0,"runs":1,"total_duration_ms":0}])");
}

// Without the switch or a device id, a pass ends before it asks the worker for usage, and nothing
// is uploaded or stored.
TEST_F(TelemetryPassTest, NothingIsAskedWithoutConsent)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        telemetry::PassOutcome expected;
    };
    std::vector<Case> const cases {
        { "switch off", [&] { ASSERT_TRUE(state->telemetry_enabled().set(false)); }, telemetry::PassOutcome::Disabled },
        { "no device id", [&] { ASSERT_TRUE(state->device_id().set(std::nullopt)); }, telemetry::PassOutcome::NoDevice },
        { "empty device id", [&] { ASSERT_TRUE(state->device_id().set("")); }, telemetry::PassOutcome::NoDevice },
    };
    for (auto const& test : cases) {
        // Both conditions are restored before each case, so each one fails for its own reason and
        // not for what the case before it left behind.
        ASSERT_TRUE(state->telemetry_enabled().set(true));
        ASSERT_TRUE(state->device_id().set("device-1"));
        test.arrange();
        EXPECT_EQ(telemetry::run_once(*state, services), test.expected) << test.name;
    }
    // Checked once after the loop, since the recorded requests add up over all the cases.
    EXPECT_TRUE(worker->summaries().empty());
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(stored_day(), std::nullopt);
}

// Takes a pass through its failures in order: the worker refuses, its summary is unusable, then
// the server rejects the upload. The stored day moves only with the last pass, which succeeds.
TEST_F(TelemetryPassTest, FailuresLeaveTheStoredDayForALaterPass)
{
    // With the 9th stored, the window starts on the 8th, and the passes below must keep to it
    // until one is accepted.
    ASSERT_TRUE(state->last_telemetry_sent_day().set("2026-12-09"));

    worker->summary_status = 500;
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::WorkerFailed);
    worker->summary_status = 200;
    worker->summary_body = R"({"days": [{"day": "2026-12-10", "flows": [{"flow_id": "x", "runs": 1}]}]})";
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::WorkerFailed)
        << "a flow without its counters makes the summary unusable";
    EXPECT_TRUE(uploads().empty());

    // A summary without `days` is usable and means no runs, unlike a flow that lacks its counters.
    // The unreadable status only costs the report its version.
    worker->summary_body = "{}";
    worker->status_body = "<html>";
    // The scripted 500 answers one upload; the next pass gets the server's normal reply.
    ASSERT_TRUE(server->script({ { "route", "POST /api/telemetry/daily" }, { "status", 500 } }));
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Rejected);
    EXPECT_EQ(stored_day(), "2026-12-09");

    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Sent);
    auto sent = uploads();
    // The rejected upload was received as well, so it is the first of the two.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["days"], sent[1]["days"]) << "the same window goes out again";
    EXPECT_EQ(sent[1]["worker_version"], "") << "a worker without a readable status still reports";
    EXPECT_EQ(stored_day(), "2026-12-12");
}

// The accepting status decides, not the body. If the broken reply counted as a failure, the stored
// day would stay behind and a later pass would send the same days again.
TEST_F(TelemetryPassTest, AnAcceptedReportCountsEvenWhenItsReplyIsCutOff)
{
    ASSERT_TRUE(server->script({ { "route", "POST /api/telemetry/daily" }, { "status", 200 },
        { "json", { { "ok", true } } }, { "cut_after", 3 } }));
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Sent);
    EXPECT_EQ(stored_day(), "2026-12-12");
}

TEST_F(TelemetryPassTest, SwitchCommandsStoreTheSetting)
{
    EXPECT_EQ(telemetry::get_telemetry_enabled(*state).value(), true) << "on when the settings file lacks the key";
    ASSERT_TRUE(telemetry::set_telemetry_enabled(*state, false));
    EXPECT_EQ(telemetry::get_telemetry_enabled(*state).value(), false);
    // The new value has to reach the settings file, not just the state in memory, or the choice
    // would be lost at the next start.
    EXPECT_NE(read_text(settings_path()).find(R"("telemetry_enabled": false)"), std::string::npos);
    // From here on the setting can be neither read nor written, and both commands report that as
    // an error.
    state->telemetry_enabled().break_for_testing();
    EXPECT_EQ(telemetry::get_telemetry_enabled(*state).error(), "Failed to lock telemetry enabled");
    EXPECT_EQ(telemetry::set_telemetry_enabled(*state, true).error(), "Failed to lock telemetry enabled");
    // A switch that cannot be read counts as off, so nothing is sent when the user's choice is
    // unknown.
    EXPECT_EQ(telemetry::run_once(*state, services), telemetry::PassOutcome::Disabled);
}

}
