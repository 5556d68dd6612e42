/*
 * Checks and opens browsers that belong to outside managers, through the worker's remote paths.
 * The profile's browser type decides the way: an exact manager name goes to the remote open,
 * another type to the local open-page request. Either way a successful open records the session
 * under the profile id and sends a snapshot, while a check changes nothing. Queued replies are
 * used in order, one per request. The tests also fix how the request body is put together from the
 * profile and the saved proxies, and how strictly replies are read.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_worker_fixture.h"
#include "json/strict_json.h"
#include "profiles/profile_browsers.h"
#include "profiles/remote_browsers.h"
#include "shell/commands/command_domains.h"
#include "support/bound_commands.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// Adds helpers that write profile and proxy records straight into the state, so a test can set up
// combinations without going through commands.
class RemoteBrowsersTest : public BrowserWorkerFixture {
protected:
    // Replaces all three fields each time, so nullopt clears a value left by an earlier call. An
    // id that matches no profile changes nothing and does not fail the test.
    void set_remote_fields(std::string const& id, std::optional<std::string> remote_profile_id,
        std::optional<std::string> proxy, std::optional<std::string> proxy_id)
    {
        ASSERT_TRUE(state->profiles().with([&](auto& profiles) {
            for (auto& profile : profiles) {
                if (profile.id == id) {
                    profile.remote_profile_id = remote_profile_id;
                    profile.proxy = proxy;
                    profile.proxy_id = proxy_id;
                }
            }
        }));
    }

    // The server is the same for each entry; tests vary only the protocol and the login, which are
    // the parts that change the proxy URL.
    void add_saved_proxy(std::string id, std::string protocol, std::optional<std::string> username,
        std::optional<std::string> password)
    {
        ProxyEntry proxy { .id = std::move(id), .name = "saved", .server = "proxy.example:8080", .username = std::move(username),
            .password = std::move(password), .protocol = std::move(protocol), .notes = std::nullopt, .created_at = 1 };
        ASSERT_TRUE(state->proxies().with([&](auto& proxies) { proxies.push_back(proxy); }));
    }

    Result<std::string> open_remote(std::string const& id)
    {
        return open_remote_profile_browser(*state, id, [this] { ++snapshots_sent; });
    }

    // Answers the newest request's body, or JSON null when nothing was sent, since calling back()
    // on an empty list would be undefined.
    Json last_open_remote_body()
    {
        auto requests = worker_requests(std::string(WORKER_OPEN_REMOTE_BROWSER_PATH));
        return requests.empty() ? Json() : requests.back()["body"];
    }

    // A failed snapshot becomes a "<broken>" entry, so it does not look like an empty session map.
    std::map<std::string, std::string> sessions()
    {
        return state->browser_sessions().snapshot().value_or(std::map<std::string, std::string> { { "<broken>", "" } });
    }

    int snapshots_sent { 0 };
};

}

// Case and spaces count: "AdsPower" and " gologin" do not match. Loosening this would send such
// profiles to the remote open; a later test expects "AdsPower" to open the local way.
TEST_F(RemoteBrowsersTest, OutsideManagerTypesAreExactWords)
{
    for (char const* type : { "adspower", "gologin", "multilogin" })
        EXPECT_TRUE(is_outside_manager_browser_type(type)) << type;
    for (char const* type : { "AdsPower", "cloak", "chrome-cdp", " gologin", "" })
        EXPECT_FALSE(is_outside_manager_browser_type(type)) << type;
}

// The three profiles are a manager type with an address, a local type with an address and a
// manager type without one. Only the last is refused, so the address matters here and not the
// type.
TEST_F(RemoteBrowsersTest, CheckSendsTheRemoteAddressAndAnswersTheWorkersRecord)
{
    add_browser_profile("p-ads", "adspower", "http://local.adspower.net:50325?api_key=k");
    add_browser_profile("p-cloak", "cloak", "http://127.0.0.1:9222");
    add_browser_profile("p-none", "gologin");

    auto checked = check_remote_profile_browser(*state, "p-ads");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked->ok);
    EXPECT_EQ(checked->title, std::optional<std::string>("Stand-in remote browser"));
    // The address is sent unchanged, with its query string, under the name "ws_endpoint".
    EXPECT_EQ(worker_requests(std::string(WORKER_CHECK_REMOTE_BROWSER_PATH))[0]["body"],
        (Json { { "ws_endpoint", "http://local.adspower.net:50325?api_key=k" } }));
    // Whatever the browser type, an address is checked.
    EXPECT_TRUE(check_remote_profile_browser(*state, "p-cloak"));

    auto no_address = check_remote_profile_browser(*state, "p-none");
    ASSERT_FALSE(no_address);
    EXPECT_EQ(no_address.error(), "Profile has no Remote API URL configured");
    auto missing = check_remote_profile_browser(*state, "p-gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Profile not found: p-gone");
    // A check opens no session and does not wake the queue, even when it succeeds.
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(queue_was_woken());
}

// Each of the six queued replies is used by one check, in the order of the calls below. A reply
// that cannot be read fails with "Parse error: ", the reason, " | " and the start of the reply.
TEST_F(RemoteBrowsersTest, CheckRepliesAreReadStrictly)
{
    add_browser_profile("p-ads", "adspower", "http://manager");
    // 251 bytes long, so it has to be cut to fit the 200 bytes quoted in the error.
    std::string const long_text = "x" + std::string(250, 'y');
    // "é" is two bytes: placed across the 200-byte mark, it is left out whole.
    std::string const split_character = std::string(199, 'a') + "é" + "tail";
    queue_worker_replies(std::string(WORKER_CHECK_REMOTE_BROWSER_PATH),
        Json::array({ { { "status", 502 }, { "body", { { "ok", false }, { "error", "manager closed" } } } },
            { { "body", { { "url", "x" } } } }, { { "text", long_text } }, { { "text", split_character } },
            { { "text", R"({"ok": true, "ok": false})" } }, { { "body", { { "ok", true }, { "title", 5 } } } } }));

    // The status 502 does not make the call fail. The body can be read, so the answer is a record
    // with "ok" false and the manager's error.
    auto failed_check = check_remote_profile_browser(*state, "p-ads");
    ASSERT_TRUE(failed_check) << failed_check.error();
    // Fields missing from the reply are written as null and not left out.
    EXPECT_EQ(json::to_json_text(*failed_check), R"({"ok":false,"url":null,"title":null,"screenshot":null,"error":"manager closed"})");

    // "ok" is the field that may not be missing. The reply is short, so the error quotes it whole.
    auto without_ok = check_remote_profile_browser(*state, "p-ads");
    ASSERT_FALSE(without_ok);
    EXPECT_TRUE(without_ok.error().starts_with("Parse error: ")) << without_ok.error();
    EXPECT_TRUE(without_ok.error().ends_with(R"( | {"url":"x"})")) << without_ok.error();

    auto long_reply = check_remote_profile_browser(*state, "p-ads");
    ASSERT_FALSE(long_reply);
    EXPECT_TRUE(long_reply.error().ends_with(" | " + long_text.substr(0, 200))) << long_reply.error();

    // The 199 letters fill bytes 1 to 199 and "é" takes bytes 200 and 201. A cut at 200 would
    // split it, so the quoted text ends after 199 bytes.
    auto split = check_remote_profile_browser(*state, "p-ads");
    ASSERT_FALSE(split);
    EXPECT_TRUE(split.error().ends_with(" | " + std::string(199, 'a'))) << split.error();

    // The first reply gives "ok" twice and the second has a number as its title; neither is
    // repaired or ignored.
    for (char const* what : { "repeated key", "wrong type" }) {
        auto refused = check_remote_profile_browser(*state, "p-ads");
        ASSERT_FALSE(refused) << what;
        EXPECT_TRUE(refused.error().starts_with("Parse error: ")) << what;
    }

    stop_worker();
    // The worker cannot be started here (no worker program is configured), which is the answer.
    EXPECT_FALSE(check_remote_profile_browser(*state, "p-ads"));
}

// The profile has both a proxy of its own and a saved proxy's id, and the saved one must win.
TEST_F(RemoteBrowsersTest, OpensAnOutsideManagersBrowserWithTheProfilesSettings)
{
    add_browser_profile("p-ads", "adspower", "http://manager:50325");
    set_remote_fields("p-ads", "k12abc", "own.proxy:3128", "proxy-1");
    add_saved_proxy("proxy-1", " ", std::nullopt, std::nullopt);

    auto opened = open_remote("p-ads");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "p-ads");
    // Json sorts its keys, so the dumped text is stable and can be compared whole. The doubled
    // braces are how fmt writes single ones.
    EXPECT_EQ(json::dump_json(last_open_remote_body()),
        fmt::format(R"({{"browser_type":"adspower","profile_dir":"{}","proxy":"http://proxy.example:8080","remote_profile_id":"k12abc","session_id":"p-ads","ws_endpoint":"http://manager:50325"}})",
            (temp / "profiles" / "p-ads").string()));
    EXPECT_EQ(sessions(), (std::map<std::string, std::string> { { "p-ads", "p-ads" } }));
    EXPECT_TRUE(queue_was_woken());
    EXPECT_EQ(snapshots_sent, 1);

    // Such a session is closed by the remote close, since the agent close does not know it.
    auto closed = close_profile_browser(*state, "p-ads", {});
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(sessions().empty());
}

// Three opens of one profile with different proxy fields, each checked on the newest request.
TEST_F(RemoteBrowsersTest, TheProxyIsTheSavedOneAsAUrlElseTheProfilesOwn)
{
    add_browser_profile("p-go", "gologin");
    add_saved_proxy("socks", "socks5", "ann", "pw");

    set_remote_fields("p-go", std::nullopt, std::nullopt, "socks");
    ASSERT_TRUE(open_remote("p-go"));
    Json body = last_open_remote_body();
    // Protocol, login and server are joined into one URL.
    EXPECT_EQ(body["proxy"], "socks5://ann:pw@proxy.example:8080");
    // A missing address is sent as an empty text and the open goes ahead, although a check of such
    // a profile is refused. A missing remote profile id is sent as null.
    EXPECT_EQ(body["ws_endpoint"], "");
    EXPECT_TRUE(body["remote_profile_id"].is_null());

    // The saved id matches nothing, so the profile's own proxy is used as typed, with no protocol
    // put in front.
    set_remote_fields("p-go", std::nullopt, "own:1", "no-such-proxy");
    ASSERT_TRUE(open_remote("p-go"));
    EXPECT_EQ(last_open_remote_body()["proxy"], "own:1");

    // With neither a matching saved proxy nor one of its own, the request has a null proxy.
    set_remote_fields("p-go", std::nullopt, std::nullopt, "no-such-proxy");
    ASSERT_TRUE(open_remote("p-go"));
    EXPECT_TRUE(last_open_remote_body()["proxy"].is_null());
}

// Five replies are read first: "ok" as text, two with "ok" false, one that is not JSON and one
// with status 500 but "ok" true.
TEST_F(RemoteBrowsersTest, OnlyABooleanTrueOpens)
{
    add_browser_profile("p-ml", "multilogin", "http://manager");
    queue_was_woken();
    queue_worker_replies(std::string(WORKER_OPEN_REMOTE_BROWSER_PATH),
        Json::array({ { { "body", { { "ok", "true" } } } }, { { "body", { { "ok", false }, { "error", "Profile is locked" } } } },
            { { "body", { { "ok", false }, { "error", 42 } } } }, { { "text", "<html>" } },
            { { "status", 500 }, { "body", { { "ok", true } } } } }));

    // The text "true" is not the boolean, and without an "error" text the general message is used.
    // The third reply gives the same message, because its error is the number 42.
    EXPECT_EQ(open_remote("p-ml").error(), "Connection failed");
    EXPECT_EQ(open_remote("p-ml").error(), "Profile is locked");
    EXPECT_EQ(open_remote("p-ml").error(), "Connection failed");
    auto unparsable = open_remote("p-ml");
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().starts_with("Parse error: ")) << unparsable.error();
    // None of the four failed opens recorded a session, woke the queue or sent a snapshot; the
    // flag was cleared before the first of them.
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(queue_was_woken());
    EXPECT_EQ(snapshots_sent, 0);

    // The status is not consulted: only the body counts.
    auto opened = open_remote("p-ml");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(sessions(), (std::map<std::string, std::string> { { "p-ml", "p-ml" } }));

    // The full text would be valid JSON with "ok" true, but the reply is cut off after a small
    // part of it. This must show as a read error, distinct from the parse error above.
    queue_worker_replies(std::string(WORKER_OPEN_REMOTE_BROWSER_PATH),
        Json::array({ { { "status", 200 }, { "text", R"({"ok": true, "padding": ")" + std::string(4096, 'x') + "\"}" },
            { "cut_after", 10 } } }));
    auto cut = open_remote("p-ml");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("Read error: ")) << cut.error();
}

// The types here are no exact manager names, so both profiles go to open-page even though each has
// a remote address.
TEST_F(RemoteBrowsersTest, OtherBrowserTypesOpenTheLocalWay)
{
    add_browser_profile("p-cap", "AdsPower", "http://manager");
    add_browser_profile("p-cdp", "chrome-cdp", "http://127.0.0.1:9222");

    for (char const* id : { "p-cap", "p-cdp" }) {
        auto opened = open_remote(id);
        ASSERT_TRUE(opened) << opened.error();
        // The answer is the profile id on this way too, so callers get the same kind of value from
        // both.
        EXPECT_EQ(*opened, id);
    }
    EXPECT_TRUE(worker_requests(std::string(WORKER_OPEN_REMOTE_BROWSER_PATH)).empty());
    auto pages = worker_requests(std::string(WORKER_OPEN_PAGE_PATH));
    ASSERT_EQ(pages.size(), 2u);
    // The local way opens a blank page, in focus and not dedicated, which are the defaults of
    // open_profile_browser.
    EXPECT_EQ(pages[0]["body"]["url"], "about:blank");
    EXPECT_EQ(pages[0]["body"]["focus"], true);
    EXPECT_EQ(pages[0]["body"]["dedicated"], false);
    // One snapshot per open; the local way does not send a second one.
    EXPECT_EQ(snapshots_sent, 2);
    EXPECT_EQ(sessions().size(), 2u);

    EXPECT_EQ(open_remote("p-gone").error(), "Profile not found: p-gone");
}

// Fixes the JSON of both commands for one profile that has an address.
TEST_F(RemoteBrowsersTest, CommandsAnswerTheWebInterfacesShapes)
{
    add_browser_profile("p-ads", "adspower", "http://manager");
    BoundCommands commands(state, shell::bind_browser_commands);

    auto checked = commands.call("check_remote_profile_browser", { { "id", "p-ads" } });
    ASSERT_TRUE(checked) << checked.error();
    // The text comparison fixes the key order, and "error" stays in the answer as null when the
    // check succeeds.
    EXPECT_EQ(json::dump_json(*checked),
        R"({"ok":true,"url":"about:blank","title":"Stand-in remote browser","screenshot":"c3RhbmQtaW4=","error":null})");
    auto opened = commands.call("open_remote_profile_browser", { { "id", "p-ads" } });
    ASSERT_TRUE(opened) << opened.error();
    // The answer is a bare JSON string with the session id, unlike open_profile_browser, which
    // answers an object.
    EXPECT_EQ(*opened, nlohmann::ordered_json("p-ads"));
}
