#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_over_browser_fixture.h"
#include "shell/page_lease_desk.h"
#include "worker/agent_requests.h"
#include "worker/flow_runs.h"

using namespace zolta;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using platform::BridgeEvent;

namespace {

Json proxy_request(std::string const& id)
{
    return { { "type", "proxy_change_request" }, { "request_id", id }, { "action", "create" },
        { "fields", { { "name", "Proxy " + id } } } };
}

// The headless application with the worker's stream relayed to its pages, whose event streams name them (the
// header "x-zolta-page"), as the interface's tabs open them.
class PageLeasesTest : public AppOverBrowserFixture {
protected:
    PageLeasesTest()
    {
        app.page_leases().track_pages();
        ui_options.page_stream = [this](std::string_view page) { return app.page_leases().page_stream_opened(page); };
    }

    void SetUp() override
    {
        AppOverBrowserFixture::SetUp();
        if (HasFatalFailure())
            return;
        relay = std::jthread([this](std::stop_token stop) { shell::relay_worker_executions(app, std::move(stop)); });
    }

    void TearDown() override
    {
        relay.request_stop();
        relay = {};
        tabs.clear();
        AppOverBrowserFixture::TearDown();
    }

    // A tab of the interface: its event stream, open until the tab goes.
    void open_tab(std::string const& name)
    {
        auto tab = std::make_unique<EventStreamReader>(port, token, name);
        ASSERT_TRUE(tab->wait_connected());
        tabs[name] = std::move(tab);
    }
    // The tab goes, and says so as a closing tab does: what it held is given back at once.
    void close_tab(std::string const& name)
    {
        httplib::Client client("127.0.0.1", port);
        auto reply = client.Post("/__bridge/page-leaving", { { "x-zolta-bridge-token", token }, { "x-zolta-page", name } }, "", "text/plain");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
        tabs.erase(name);
    }
    // The tab's connection drops without a word: the tab connects again at once, or has gone.
    void drop_tab(std::string const& name) { tabs.erase(name); }

    void send_to_worker_stream(Json const& event)
    {
        httplib::Client client("127.0.0.1", worker->port());
        auto reply = client.Post("/__standin/execution-events", { { "x-quorvex-worker-token", worker->token() } },
            Json { { "event", event } }.dump(), "application/json");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
    }

    // The relay subscribes some time after it starts: the worker sends what no subscriber hears to nobody, so a
    // probe goes out again each second until one comes through.
    void wait_until_relayed()
    {
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        for (int probe = 0; std::chrono::steady_clock::now() < deadline; ++probe) {
            send_to_worker_stream({ { "type", "probe" }, { "n", probe } });
            for (int look = 0; look < 20; ++look) {
                bool const heard = std::ranges::any_of(hub.events(), [](BridgeEvent const& event) {
                    return event.event == shell::WORKER_EXECUTION_EVENT && event.payload.value("type", "") == "probe";
                });
                if (heard)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        FAIL() << "the relay never subscribed";
    }

    // The pages' events but the probes, one line each: "request {id} {lease}", "{state} {key}[ {status}]".
    static std::vector<std::string> told_of(std::vector<BridgeEvent> const& events)
    {
        std::vector<std::string> lines;
        for (auto const& event : events) {
            if (event.event == shell::WORKER_EXECUTION_EVENT && event.payload.value("type", "") != "probe")
                lines.push_back(fmt::format("request {} {}", event.payload.value("request_id", ""), event.payload.value("lease", "")));
            else if (event.event == shell::PAGE_LEASE_EVENT)
                lines.push_back(fmt::format("{} {}{}", event.payload.value("state", ""), event.payload.value("key", ""),
                    event.payload.contains("status") ? " " + event.payload.value("status", "") : ""));
        }
        return lines;
    }

    std::vector<std::string> told() { return told_of(hub.events()); }

    bool wait_told(std::size_t count)
    {
        return hub.wait_until([&](auto const& events) { return told_of(events).size() >= count; });
    }

    Json outcomes()
    {
        httplib::Client client("127.0.0.1", worker->port());
        auto reply = client.Get("/__standin/agent-outcomes", { { "x-quorvex-worker-token", worker->token() } });
        if (!reply)
            return Json::array();
        return Json::parse(reply->body)["outcomes"];
    }

    std::map<std::string, std::unique_ptr<EventStreamReader>> tabs;
    std::jthread relay;
};

}

TEST_F(PageLeasesTest, ARequestIsOfferedOnceAndTheTabThatTookItGivesItBackAsItCloses)
{
    open_tab("tab-a");
    open_tab("tab-b");
    ASSERT_NO_FATAL_FAILURE(wait_until_relayed());

    send_to_worker_stream(proxy_request("r1"));
    send_to_worker_stream(proxy_request("r2"));
    ASSERT_TRUE(wait_told(2));
    EXPECT_EQ(told(), (std::vector<std::string> { "request r1 agent:proxy:r1", "request r2 agent:proxy:r2" }));

    EXPECT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-a" } })["value"],
        (ordered_json { { "round", 1 }, { "state", "granted" } }));
    EXPECT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-b" } })["value"]["state"], "held");
    // Ids no agent sent cannot be claimed, and a page without an open stream is told to claim once it is back.
    EXPECT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:made-up" }, { "page", "tab-b" } })["value"]["state"], "unknown");
    EXPECT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:r2" }, { "page", "tab-gone" } })["value"]["state"], "away");
    // The agent asking again while a tab works on it is not relayed a second time; a request no tab took yet is,
    // since the tabs may have missed it. A tab that lost events finds it too.
    send_to_worker_stream(proxy_request("r1"));
    send_to_worker_stream(proxy_request("r2"));
    ASSERT_TRUE(wait_told(4));
    EXPECT_EQ(told(), (std::vector<std::string> { "request r1 agent:proxy:r1", "request r2 agent:proxy:r2",
                          "held agent:proxy:r1", "request r2 agent:proxy:r2" }));
    auto const open = invoke("list_page_leases", { { "page", "tab-b" } })["value"];
    ASSERT_EQ(open.size(), 1u) << open.dump();
    EXPECT_EQ(open[0]["request_id"], "r2");

    // Tab a closes with the request in hand: at once the other tab hears that it is free, then the request again.
    close_tab("tab-a");
    ASSERT_TRUE(wait_told(6));
    EXPECT_EQ(told(), (std::vector<std::string> { "request r1 agent:proxy:r1", "request r2 agent:proxy:r2",
                          "held agent:proxy:r1", "request r2 agent:proxy:r2", "released agent:proxy:r1",
                          "request r1 agent:proxy:r1" }));
    EXPECT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-b" } })["value"]["state"], "granted");
    EXPECT_EQ(invoke("settle_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-b" }, { "status", "created" } })["value"], true);
    ASSERT_TRUE(wait_told(8));
    EXPECT_EQ(told().back(), "settled agent:proxy:r1 created");
    EXPECT_EQ(invoke("settle_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-b" }, { "status", "x" } })["value"], false);
    EXPECT_EQ(outcomes(), Json::array());

    // The last tab closes: the request nobody carried out is answered for it, and the agent's copy opens it again
    // for the next tab.
    close_tab("tab-b");
    auto const page_left = Json::array({ { { "path", "/runner/proxies/change-result" },
        { "body", { { "request_id", "r2" }, { "status", "failed" }, { "detail", PAGE_LEFT_REQUEST } } } } });
    for (int attempt = 0; outcomes() != page_left && attempt < 100; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcomes(), page_left);
    open_tab("tab-c");
    send_to_worker_stream(proxy_request("r2"));
    ASSERT_TRUE(wait_told(9));
    EXPECT_EQ(told().back(), "request r2 agent:proxy:r2");
    EXPECT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:r2" }, { "page", "tab-c" } })["value"],
        (ordered_json { { "round", 2 }, { "state", "granted" } }));
}

TEST_F(PageLeasesTest, ATabWhoseConnectionDropsAndComesBackKeepsWhatItHeld)
{
    open_tab("tab-a");
    ASSERT_NO_FATAL_FAILURE(wait_until_relayed());
    send_to_worker_stream(proxy_request("r1"));
    ASSERT_TRUE(wait_told(1));
    ASSERT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-a" } })["value"]["state"], "granted");

    // The only tab's stream ends without a word, and the tab opens it again.
    drop_tab("tab-a");
    open_tab("tab-a");
    EXPECT_EQ(invoke("claim_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-a" } })["value"],
        (ordered_json { { "round", 1 }, { "state", "granted" } }));
    EXPECT_EQ(invoke("settle_page_lease", { { "key", "agent:proxy:r1" }, { "page", "tab-a" }, { "status", "created" } })["value"], true);
    ASSERT_TRUE(wait_told(3));
    // Nobody heard it was free, and the agent was not told that no tab was left.
    EXPECT_EQ(told(), (std::vector<std::string> { "request r1 agent:proxy:r1", "held agent:proxy:r1", "settled agent:proxy:r1 created" }));
    EXPECT_EQ(outcomes(), Json::array());
}

TEST_F(PageLeasesTest, WithNoTabOpenARequestIsAnsweredAtOnce)
{
    // A tab opens and goes so that the relay can be seen to subscribe.
    open_tab("tab-a");
    ASSERT_NO_FATAL_FAILURE(wait_until_relayed());
    close_tab("tab-a");
    for (int attempt = 0; app.page_leases().leases().page_open("tab-a") && attempt < 100; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    send_to_worker_stream({ { "type", "flow_approve_request" }, { "request_id", "a1" }, { "flow_id", "f1" }, { "code", "1" } });
    auto const expected = Json::array({ { { "path", "/runner/flows/f1/approve-result" },
        { "body", { { "request_id", "a1" }, { "status", "invalid" }, { "detail", NO_PAGE_FOR_REQUEST } } } } });
    for (int attempt = 0; outcomes() != expected && attempt < 100; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcomes(), expected);
}

TEST_F(PageLeasesTest, ARunsDialogCarriesTheKeyOfItsOneAnswerAndTheFlowOfTheRun)
{
    open_tab("tab-a");
    open_tab("tab-b");
    Json const flow { { "id", "shop-check" },
        { "nodes", Json::array({ { { "id", "guard" }, { "type", "standin_fail" },
                       { "params", { { "error", "blocked" }, { "error_code", "sensitive_page_blocked" },
                                       { "host", "accounts.example.com" }, { "url", "https://accounts.example.com/security" } } } } }) } };
    ASSERT_EQ(invoke("run_workflow_json", { { "flowJson", flow }, { "runId", "canvas-1" } })["ok"], true);
    ASSERT_TRUE(hub.wait_until([](auto const& events) {
        return std::ranges::any_of(events, [](BridgeEvent const& event) { return event.payload.value("type", "") == "flow_stream_end"; });
    }));
    ordered_json blocked;
    for (auto const& event : hub.events()) {
        if (event.event == RUNNER_EVENT && event.payload.value("error_code", "") == "sensitive_page_blocked")
            blocked = event.payload;
    }
    ASSERT_TRUE(blocked.is_object());
    EXPECT_EQ(blocked["flow_id"], "shop-check");
    auto const key = blocked.value("lease", "");
    EXPECT_TRUE(key.starts_with("question:sensitive-page:")) << blocked.dump();
    EXPECT_EQ(invoke("claim_page_lease", { { "key", key }, { "page", "tab-b" } })["value"]["state"], "granted");
    EXPECT_EQ(invoke("claim_page_lease", { { "key", key }, { "page", "tab-a" } })["value"]["state"], "held");
    EXPECT_EQ(invoke("settle_page_lease", { { "key", key }, { "page", "tab-b" }, { "status", "kept" } })["value"], true);
}

TEST_F(PageLeasesTest, OneTabAtATimeInstallsAnEngine)
{
    open_tab("tab-a");
    open_tab("tab-b");
    auto claim = [this](std::string const& key, std::string const& page) {
        return invoke("claim_page_lease", { { "key", key }, { "page", page } })["value"]["state"];
    };
    EXPECT_EQ(claim("engine-install:cloak", "tab-a"), "granted");
    EXPECT_EQ(claim("engine-install:cloak", "tab-b"), "held");
    // Another engine is another lock; a name that is no engine's the interface knows is no lock, however many
    // are claimed.
    EXPECT_EQ(claim("engine-install:chrome-cdp", "tab-b"), "granted");
    for (int index = 0; index < 300; ++index)
        ASSERT_EQ(claim(fmt::format("engine-install:e{}", index), "tab-b"), "unknown");
    EXPECT_EQ(claim("engine-install:../x", "tab-b"), "unknown");
    EXPECT_EQ(app.page_leases().leases().live_count(), 2u);
    close_tab("tab-a");
    ASSERT_TRUE(hub.wait_until([&](auto const& events) {
        return std::ranges::count(told_of(events), std::string("released engine-install:cloak")) == 1;
    }));
    EXPECT_EQ(claim("engine-install:cloak", "tab-b"), "granted");
}
