/*
 * Opens, lists and closes profile browsers through a test worker, and checks both the answers and
 * the requests the worker received. Worker replies are queued per path and used up in order, so
 * the order of calls in a test must match the order of its queued replies. Besides the returned
 * value, the tests watch three side effects: the session map in the state, the queue's wake flag
 * and the count of sent snapshots. Names are resolved from a fixed table in the direct calls. The
 * last test repeats the main steps through the bound commands to fix their JSON form.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_worker_fixture.h"
#include "json/strict_json.h"
#include "profiles/profile_browsers.h"
#include "shell/commands/command_domains.h"
#include "support/bound_commands.h"
#include "worker/browser_sessions.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// Holds what an open needs besides the state and the profile: a resolver with fixed answers and a
// snapshot sender that only counts. Both return lambdas that capture the fixture, so they must not
// outlive the test.
class ProfileBrowsersTest : public BrowserWorkerFixture {
protected:
    // Answers the table's addresses; a name outside it does not resolve.
    HostResolver table_resolver()
    {
        // The lookup is recorded before the table is searched, so a name that fails to resolve
        // still appears in `resolved`. An empty `resolved` therefore proves that no lookup was
        // made.
        return [this](std::string const& host, std::uint16_t port) -> Result<std::vector<IpAddress>> {
            resolved.emplace_back(host, port);
            auto found = resolver_table.find(host);
            // This text comes back to the caller at the end of the open's own message, after the
            // host name.
            if (found == resolver_table.end())
                return fail("Name or service not known");
            return std::vector<IpAddress> { boost::asio::ip::make_address(found->second) };
        };
    }

    QueueSnapshotSender counting_sender()
    {
        // The count lives in the fixture and adds up over calls; tests set it back to 0 when they
        // want to count from a later step.
        return [this] { ++snapshots_sent; };
    }

    // Leaving out `url` and `dedicated` passes nullopt, so the defaults come from
    // open_profile_browser itself and not from this helper.
    Result<OpenBrowserResult> open(std::string const& id, std::optional<std::string> url = std::nullopt,
        std::optional<bool> dedicated = std::nullopt)
    {
        return open_profile_browser(*state, id, url, dedicated, table_resolver(), counting_sender());
    }

    // A snapshot that fails turns into a map with the key "<broken>". It equals neither an empty
    // map nor a real session, so a failed read cannot pass for an expected value.
    std::map<std::string, std::string> sessions()
    {
        return state->browser_sessions().snapshot().value_or(std::map<std::string, std::string> { { "<broken>", "" } });
    }

    std::map<std::string, std::string> resolver_table { { "public.example", "93.184.216.34" }, { "intranet.example", "10.1.2.3" } };
    std::vector<std::pair<std::string, std::uint16_t>> resolved;
    int snapshots_sent { 0 };
};

// Builds the whole expected body, with `focus` true and `headless` false in each case. Comparing
// whole objects makes a missing or an additional field fail the test; key order plays no part.
Json open_page_request_body(std::string const& profile_id, std::string const& url, bool dedicated)
{
    return { { "dedicated", dedicated }, { "focus", true }, { "headless", false }, { "profile_id", profile_id }, { "url", url } };
}

}

// The first open leaves out both options and the second spells out the defaults. Equal request
// bodies show that nullopt means "about:blank" and not dedicated.
TEST_F(ProfileBrowsersTest, OpensOnAboutBlankAndRecordsTheSession)
{
    add_browser_profile("p1");
    // Reading the flag also clears it, so the check after the open sees only a wake from that
    // open.
    queue_was_woken();

    auto opened = open("p1");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (OpenBrowserResult { .session_id = "p1", .tab_id = "tab_1" }));
    EXPECT_EQ(sessions(), (std::map<std::string, std::string> { { "p1", "p1" } }));
    EXPECT_TRUE(queue_was_woken());
    EXPECT_EQ(snapshots_sent, 1);

    // Opening the same profile again succeeds and gives a further tab, tab_2, instead of handing
    // back the first one.
    auto again = open("p1", "about:blank", false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->tab_id, std::optional<std::string>("tab_2"));
    // "about:blank" has no host, so neither open asked the resolver.
    EXPECT_TRUE(resolved.empty());

    auto requests = worker_requests(std::string(WORKER_OPEN_PAGE_PATH));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], open_page_request_body("p1", "about:blank", false));
    EXPECT_EQ(requests[1]["body"], open_page_request_body("p1", "about:blank", false));
}

// Fixes the order of the checks: URL scheme, then the resolved address, then the profile, and last
// the request to the worker.
TEST_F(ProfileBrowsersTest, TheUrlIsCheckedBeforeTheWorkerOrTheProfile)
{
    add_browser_profile("p1");

    // Both arguments are wrong here, and the error is about the URL, so the scheme was looked at
    // before the profile.
    auto refused = open("no-such-profile", "http://public.example/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Chỉ chấp nhận URL https:// hoặc about:blank, nhận: http://public.example/");
    auto internal = open("p1", "https://intranet.example/wiki");
    ASSERT_FALSE(internal);
    EXPECT_EQ(internal.error(), "Không cho phép mở URL trỏ vào địa chỉ nội bộ: https://intranet.example/wiki");
    // The message names the host without its port, 8443, and ends with the resolver's own text.
    auto unresolved = open("p1", "https://unknown.example:8443/");
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), "Không phân giải được host unknown.example: Name or service not known");
    // Called without a path, worker_requests covers every path, so the three refused opens sent
    // the worker nothing.
    EXPECT_TRUE(worker_requests().empty());
    EXPECT_FALSE(queue_was_woken());

    // The same unknown profile with an acceptable URL now gets as far as the profile lookup.
    auto missing = open("no-such-profile", "https://public.example/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Profile not found: no-such-profile");

    // An accepted URL goes to the worker exactly as typed.
    auto opened = open("p1", "HTTPS://Public.Example/Path?q=1", true);
    ASSERT_TRUE(opened) << opened.error();
    auto requests = worker_requests(std::string(WORKER_OPEN_PAGE_PATH));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], open_page_request_body("p1", "HTTPS://Public.Example/Path?q=1", true));
    // The lookup uses the lower-cased host and port 443, the https default, since the URL names no
    // port. Only the lookup sees this form; the worker gets the URL unchanged.
    EXPECT_EQ(resolved.back(), std::make_pair(std::string("public.example"), std::uint16_t(443)));
}

// A "warning" key inside "pool" marks the browser as hidden, even when its value is null: the
// presence of the key counts. One reply is queued, so the second open-page request gets the test
// worker's normal answer, which supplies tab_1.
TEST_F(ProfileBrowsersTest, AHiddenBrowserIsClosedAndOpenedAgain)
{
    add_browser_profile("p1");
    queue_worker_replies(std::string(WORKER_OPEN_PAGE_PATH), Json::array({ { { "body", { { "pool", { { "warning", nullptr } } } } } } }));

    auto opened = open("p1");
    ASSERT_TRUE(opened) << opened.error();
    // The stand-in's own close finds no browser and says so; only "busy" would have refused.
    std::vector<std::string> paths;
    for (auto const& request : worker_requests())
        paths.push_back(request["path"]);
    // The order matters as well as the set: the close has to come between the two opens.
    EXPECT_EQ(paths,
        (std::vector<std::string> { "/runner/agent/open-page", "/runner/agent/close-browser", "/runner/agent/open-page" }));
    EXPECT_EQ(worker_requests(std::string(WORKER_CLOSE_BROWSER_PATH))[0]["body"], (Json { { "profile_id", "p1" } }));
    EXPECT_EQ(opened->tab_id, std::optional<std::string>("tab_1"));

    // Not an object with a "warning": nothing is closed.
    queue_worker_replies(std::string(WORKER_OPEN_PAGE_PATH), Json::array({ { { "body", { { "pool", true } } } } }));
    ASSERT_TRUE(open("p1"));
    // The one close counted here is from the first half of the test; a "pool" of true added none.
    EXPECT_EQ(worker_requests(std::string(WORKER_CLOSE_BROWSER_PATH)).size(), 1u);
}

// When the hidden browser cannot be closed because flows run on it, the open is refused. Each open
// uses up one hidden reply and one close reply.
TEST_F(ProfileBrowsersTest, AHiddenBrowserThatRunsFlowsIsLeftAlone)
{
    add_browser_profile("p1");
    Json const hidden = { { "body", { { "pool", { { "warning", "hidden" } } } } } };
    queue_worker_replies(std::string(WORKER_OPEN_PAGE_PATH), Json::array({ hidden, hidden }));
    // The first busy reply has status 409 and lists two runs; the second sets no status and has no
    // "runs". Both must refuse, so the "busy" text in the body decides and not the HTTP status.
    queue_worker_replies(std::string(WORKER_CLOSE_BROWSER_PATH),
        Json::array({ { { "status", 409 }, { "body", { { "status", "busy" }, { "runs", { "r1", "r2" } } } } },
            { { "body", { { "status", "busy" } } } } }));

    // The number in the message is the length of "runs", with 0 for a missing list.
    for (std::size_t runs : { 2u, 0u }) {
        auto refused = open("p1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
            fmt::format("Browser của profile này đang chạy ẩn và có {} flow đang chạy trên đó. Dừng các flow đó rồi "
                        "bấm Mở lại (đóng browser giữa chừng sẽ làm hỏng chúng).",
                runs));
    }
    // A refused open leaves no trace: no session, no wake and no snapshot, although the worker did
    // receive requests.
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(queue_was_woken());
    EXPECT_EQ(snapshots_sent, 0);
}

// Four replies are used in order: a failed status, text that is not JSON, a numeric tab id and a
// bare JSON string.
TEST_F(ProfileBrowsersTest, OpenPageRepliesTheWorkerCannotKeep)
{
    add_browser_profile("p1");
    // "text" is sent as it stands while "body" is sent as JSON. That is why "not json" cannot be
    // parsed, but the body "just text" is a valid JSON string and counts as an open.
    queue_worker_replies(std::string(WORKER_OPEN_PAGE_PATH),
        Json::array({ { { "status", 500 }, { "text", "browser crashed" } }, { { "text", "not json" } },
            { { "body", { { "tab_id", 7 } } } }, { { "body", "just text" } } }));

    auto crashed = open("p1");
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error(), "Không mở được browser: browser crashed");
    auto unreadable = open("p1");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Worker trả về không đọc được: ")) << unreadable.error();
    // Checked before the two opens below, which succeed and would record a session.
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(queue_was_woken());

    // Any JSON reply opens; a tab id that is not a text is none.
    auto numeric_tab = open("p1");
    ASSERT_TRUE(numeric_tab) << numeric_tab.error();
    EXPECT_EQ(numeric_tab->tab_id, std::nullopt);
    auto text_reply = open("p1");
    ASSERT_TRUE(text_reply) << text_reply.error();
    EXPECT_EQ(text_reply->tab_id, std::nullopt);
}

// Reads the list first from a browser that was really opened, then from eight queued replies, each
// used by one call below in the same order.
TEST_F(ProfileBrowsersTest, ListsTheWorkersBrowsers)
{
    add_browser_profile("p1");
    ASSERT_TRUE(open("p1"));
    auto listed = list_open_browsers(*state);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::vector<OpenBrowserInfo> { { .profile_id = "p1", .browser_type = "cloak", .headless = false,
                            .tabs = 1, .busy = 0, .agent_tabs = 0 } }));

    // A complete entry in camelCase with one unknown key, "extra", which must not make the reading
    // fail.
    Json const camel_entry = { { "profileId", "p2" }, { "browserType", "gologin" }, { "headless", true }, { "tabs", 2 },
        { "busy", 1 }, { "agentTabs", 3 }, { "extra", "ignored" } };
    // The same entry without "agentTabs", to show that this count is required and does not fall
    // back to 0.
    Json without_agent_tabs = camel_entry;
    without_agent_tabs.erase("agentTabs");
    queue_worker_replies(std::string(WORKER_BROWSERS_PATH),
        Json::array({ { { "body", { { "browsers", { camel_entry } } } } }, { { "body", Json::object() } },
            { { "status", 500 }, { "body", Json::object() } }, { { "body", { { "browsers", nullptr } } } },
            { { "body", { { "browsers", { without_agent_tabs } } } } },
            { { "text", R"({"browsers": [{"profile_id": "a", "profile_id": "b"}]})" } }, { { "text", "<html>" } },
            { { "text", R"({"x": 1, "x": 2, "browsers": []})" } } }));

    auto camel = list_open_browsers(*state);
    ASSERT_TRUE(camel) << camel.error();
    EXPECT_EQ(*camel, (std::vector<OpenBrowserInfo> { { .profile_id = "p2", .browser_type = "gologin", .headless = true,
                           .tabs = 2, .busy = 1, .agent_tabs = 3 } }));
    // The fallback holds one element, so a failed call could not equal the empty list. This call
    // reads a reply without "browsers" and the next one a reply with status 500; both count as no
    // browsers.
    EXPECT_EQ(list_open_browsers(*state).value_or(std::vector<OpenBrowserInfo>(1)), std::vector<OpenBrowserInfo> {});
    EXPECT_EQ(list_open_browsers(*state).value_or(std::vector<OpenBrowserInfo>(1)), std::vector<OpenBrowserInfo> {});
    // A null "browsers" is an error while an absent one is an empty list. Inside an entry a
    // repeated key is refused too, unlike one at the top level.
    for (char const* what : { "null", "missing agentTabs", "repeated key" }) {
        auto refused = list_open_browsers(*state);
        ASSERT_FALSE(refused) << what;
        EXPECT_TRUE(refused.error().starts_with("Không đọc được danh sách browser: ")) << what << ": " << refused.error();
    }
    auto unreadable = list_open_browsers(*state);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Worker trả về không đọc được: ")) << unreadable.error();
    // A key repeated outside the entries keeps its last value, as anywhere in a worker reply.
    auto repeated_outside = list_open_browsers(*state);
    ASSERT_TRUE(repeated_outside) << repeated_outside.error();
    EXPECT_TRUE(repeated_outside->empty());

    // With no worker running the list is empty and the call succeeds, whereas closing a browser in
    // that state fails.
    stop_worker();
    auto without_worker = list_open_browsers(*state);
    ASSERT_TRUE(without_worker) << without_worker.error();
    EXPECT_TRUE(without_worker->empty());
}

// The test worker knows this browser from the open, so its own close confirms and the session is
// removed.
TEST_F(ProfileBrowsersTest, AConfirmedCloseForgetsTheSession)
{
    add_browser_profile("p1");
    ASSERT_TRUE(open("p1"));
    // The open has set the flag and raised the count; both are reset so that the checks below
    // concern only the close.
    queue_was_woken();
    snapshots_sent = 0;

    auto closed = close_profile_browser(*state, "p1", counting_sender());
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(sessions().empty());
    EXPECT_TRUE(queue_was_woken());
    EXPECT_EQ(snapshots_sent, 1);
    // A confirmed first close ends the matter, so no remote close follows.
    EXPECT_TRUE(worker_requests(std::string(WORKER_CLOSE_REMOTE_BROWSER_PATH)).empty());
}

TEST_F(ProfileBrowsersTest, AnUnconfirmedCloseTriesTheRemoteCloseAndKeepsTheSession)
{
    add_browser_profile("p1");
    ASSERT_TRUE(open("p1"));
    queue_was_woken();

    // {"ok": false} and a refused status both lead to the remote close; the stand-in has no remote session.
    queue_worker_replies(std::string(WORKER_CLOSE_BROWSER_PATH),
        Json::array({ { { "body", { { "ok", false } } } }, { { "status", 503 }, { "body", { { "ok", true } } } },
            { { "status", 200 }, { "body", { { "ok", "true" } } } } }));
    // The third reply has a good status but "ok" as the text "true". It is no confirmation either:
    // the agent close needs a boolean true together with a successful status.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto closed = close_profile_browser(*state, "p1", counting_sender());
        ASSERT_TRUE(closed) << closed.error();
        // The call succeeds and holds false: the worker was reached, but neither close was
        // confirmed.
        EXPECT_FALSE(*closed) << attempt;
        EXPECT_EQ(sessions(), (std::map<std::string, std::string> { { "p1", "p1" } }));
        // Even an unconfirmed close tells the queue to look again.
        EXPECT_TRUE(queue_was_woken());
    }
    auto remote = worker_requests(std::string(WORKER_CLOSE_REMOTE_BROWSER_PATH));
    // One remote close per attempt, with the profile id sent as "session_id".
    ASSERT_EQ(remote.size(), 3u);
    EXPECT_EQ(remote[0]["body"], (Json { { "session_id", "p1" } }));

    // The remote close confirms whatever its status; an unreadable one does not.
    queue_worker_replies(std::string(WORKER_CLOSE_BROWSER_PATH), Json::array({ { { "body", { { "ok", false } } } },
                                                                     { { "body", { { "ok", false } } } } }));
    // The first remote reply lacks "ok", so it confirms nothing. The second has status 500 with
    // "ok" true and does confirm, while the agent close did not accept the same body with status
    // 503.
    queue_worker_replies(std::string(WORKER_CLOSE_REMOTE_BROWSER_PATH),
        Json::array({ { { "body", { { "done", true } } } }, { { "status", 500 }, { "body", { { "ok", true } } } } }));
    // Each fallback is the opposite of the expected value, so an error fails the check. An empty
    // sender is accepted here and simply sends no snapshot.
    EXPECT_EQ(close_profile_browser(*state, "p1", {}).value_or(true), false);
    EXPECT_EQ(close_profile_browser(*state, "p1", {}).value_or(false), true);
    EXPECT_TRUE(sessions().empty());
}

// Covers two busy replies and a stopped worker. The flag and the count are reset once before them,
// so the checks at the end hold for all three closes.
TEST_F(ProfileBrowsersTest, ARefusedCloseChangesNothing)
{
    add_browser_profile("p1");
    ASSERT_TRUE(open("p1"));
    queue_was_woken();
    snapshots_sent = 0;

    // Runs are numbers here and texts in the open test; only how many there are reaches the
    // message.
    queue_worker_replies(std::string(WORKER_CLOSE_BROWSER_PATH),
        Json::array({ { { "body", { { "status", "busy" }, { "runs", { 1, 2, 3 } } } } }, { { "body", { { "status", "busy" } } } } }));
    for (std::size_t runs : { 3u, 0u }) {
        auto busy = close_profile_browser(*state, "p1", counting_sender());
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), fmt::format("Không đóng: còn {} flow đang chạy trên browser này. Dừng chúng trước.", runs));
    }
    // Busy is a final answer: unlike an unconfirmed close, it does not lead to the remote close.
    EXPECT_TRUE(worker_requests(std::string(WORKER_CLOSE_REMOTE_BROWSER_PATH)).empty());

    stop_worker();
    auto unreachable = close_profile_browser(*state, "p1", counting_sender());
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("Failed to close profile browser: ")) << unreachable.error();
    // The session from the open is still recorded after all three failures.
    EXPECT_EQ(sessions(), (std::map<std::string, std::string> { { "p1", "p1" } }));
    EXPECT_FALSE(queue_was_woken());
    EXPECT_EQ(snapshots_sent, 0);
}

// The session is recorded after the worker has answered, so a failure there comes too late to stop
// the request: one open-page request has already been sent.
TEST_F(ProfileBrowsersTest, ABrokenSessionMapFailsTheOpenAfterTheWorkerOpened)
{
    add_browser_profile("p1");
    state->browser_sessions().break_for_testing();
    auto opened = open("p1");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Failed to lock browser sessions");
    EXPECT_EQ(worker_requests(std::string(WORKER_OPEN_PAGE_PATH)).size(), 1u);
    EXPECT_FALSE(queue_was_woken());

    // The session map is still broken, yet the profile error is the one returned, because the
    // profile is read before the session is written.
    state->profiles().break_for_testing();
    EXPECT_EQ(open("p1").error(), "Failed to lock profiles");
}

TEST_F(ProfileBrowsersTest, CommandsAnswerTheWebInterfacesShapes)
{
    add_browser_profile("p1");
    // From here the arguments are JSON and the answers are ordered JSON, as the bound commands
    // take and give them.
    BoundCommands commands(state, shell::bind_browser_commands);

    // A null "url" or "dedicated" counts as not given; the request body checked below has the
    // defaults.
    auto opened = commands.call("open_profile_browser", { { "id", "p1" }, { "url", nullptr }, { "dedicated", nullptr } });
    ASSERT_TRUE(opened) << opened.error();
    // Comparing the dumped text fixes the camelCase names and also the order of the keys.
    EXPECT_EQ(json::dump_json(*opened), R"({"sessionId":"p1","tabId":"tab_1"})");
    EXPECT_EQ(worker_requests(std::string(WORKER_OPEN_PAGE_PATH))[0]["body"], open_page_request_body("p1", "about:blank", false));

    auto listed = commands.call("list_open_browsers");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::dump_json(*listed),
        R"([{"profileId":"p1","browserType":"cloak","headless":false,"tabs":1,"busy":0,"agentTabs":0}])");

    // "dedicated" is left out altogether, which is allowed as well. The name localhost gets a
    // message of its own, different from the one for a name that resolves to an internal address.
    auto refused = commands.call("open_profile_browser", { { "id", "p1" }, { "url", "https://localhost/" } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Không cho phép mở URL nội bộ: https://localhost/");

    // The argument is called "sessionId", but its value is the profile id, which an open uses as
    // the session id.
    auto closed = commands.call("close_profile_browser", { { "sessionId", "p1" } });
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, nlohmann::ordered_json(true));
}
