#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest_api/rest_replies.h"
#include "rest_state_fixture.h"
#include "support/standin_browser_hooks.h"
#include "worker/browser_sessions.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

constexpr char const* OPEN_PAGE = "/runner/agent/open-page";
constexpr char const* CLOSE_BROWSER = "/runner/agent/close-browser";
constexpr char const* CLOSE_REMOTE = "/close-remote-browser";

class ProfileRoutesTest : public RestStateFixture {
protected:
    // Puts the entry into the list directly instead of using the create route, so that the id and
    // both times are known values. A failing ASSERT here ends only this helper, not the test that
    // called it.
    void add_profile(std::string const& id, std::optional<ProfileFingerprint> fingerprint = std::nullopt)
    {
        ProfileEntry entry;
        entry.id = id;
        entry.name = "Profile " + id;
        entry.profile_dir = (temp / "profiles" / id).string();
        entry.browser_type = "cloak";
        entry.created_at = 5;
        // Differs from the creation time, so a test can tell an update time that was kept from one
        // that was reset.
        entry.updated_at = 7;
        entry.fingerprint = std::move(fingerprint);
        ASSERT_TRUE(state->profiles().with([&](auto& profiles) { profiles.push_back(entry); }));
    }

    // Gives a copy from a snapshot of the list. If the list cannot be read it counts as empty, and
    // the result is the same as for an unknown id.
    std::optional<ProfileEntry> stored_profile(std::string const& id)
    {
        for (auto const& profile : state->profiles().snapshot().value_or(std::vector<ProfileEntry> {})) {
            if (profile.id == id)
                return profile;
        }
        return std::nullopt;
    }

    // An error while listing reads as no open browser.
    std::vector<std::string> open_browsers() { return list_open_browser_profile_ids(*state).value_or(std::vector<std::string> {}); }

    // A wait of zero milliseconds only polls. Tests also call it for its effect, to use up a wake
    // from an earlier step.
    bool queue_woken() { return state->queue_notify()->wait_for(std::chrono::milliseconds(0)); }

    // The openBrowserProfileIds of every queue snapshot sent since the last look.
    std::vector<Json> snapshot_open_ids()
    {
        std::vector<Json> lists;
        // A snapshot without this member makes at() throw, so a missing list fails the test and is
        // not taken for an empty one.
        for (auto const& payload : take_payloads("queue-state-changed"))
            lists.push_back(payload.at("openBrowserProfileIds"));
        return lists;
    }

    // Each of the seven values differs from the default fingerprint used in the edit test, so a
    // field wrongly filled from the defaults would be noticed.
    static ProfileFingerprint some_fingerprint()
    {
        return { .os = "macos", .timezone = "Asia/Ho_Chi_Minh", .screen_width = 1280, .screen_height = 800,
            .latitude = 10.5, .longitude = 106.5, .locale = "vi-VN" };
    }
};

}

// The request gives only a name and an empty proxy. The answer shows what the route does with
// them: the name is trimmed, the empty proxy stays an empty text, and the browser type and
// fingerprint are filled in.
TEST_F(ProfileRoutesTest, ListAndCreate)
{
    EXPECT_EQ(get("/api/v1/profiles").body, "[]");

    auto created = send_json(HttpMethod::Post, "/api/v1/profiles", { { "name", "  Shop A " }, { "proxy", "" } });
    ASSERT_EQ(created.status, 200) << created.body;
    auto profile = body_of(created);
    // Checked on the raw text, which also pins the id as the first member of the answer.
    EXPECT_TRUE(created.body.starts_with(R"({"id":"p)")) << created.body;
    EXPECT_EQ(profile["name"], "Shop A");
    EXPECT_EQ(profile["proxy"], "");
    EXPECT_EQ(profile["browserType"], "adspower");
    EXPECT_TRUE(profile["fingerprint"].is_object());
    EXPECT_TRUE(profile["remoteProfileId"].is_null());

    auto listed = body_of(get("/api/v1/profiles"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], profile);
    // The new id is in the settings file by the time the client has its answer, so the profile
    // does not live in memory alone.
    EXPECT_NE(read_text(settings_path()).find(profile["id"].get<std::string>()), std::string::npos);

    // A blank name is well formed and is refused by the route with 400. A name that is missing or
    // not a text does not fit the expected body and gets 422, and a body without a content type
    // gets 415.
    auto blank = send_json(HttpMethod::Post, "/api/v1/profiles", { { "name", " \t" } });
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(error_of(blank), "Profile name cannot be empty");
    EXPECT_EQ(send_json(HttpMethod::Post, "/api/v1/profiles", { { "proxy", "x" } }).status, 422);
    EXPECT_EQ(send_json(HttpMethod::Post, "/api/v1/profiles", { { "name", 3 } }).status, 422);
    EXPECT_EQ(send_raw(HttpMethod::Post, "/api/v1/profiles", R"({"name":"x"})", "").status, 415);
    // None of the four refused requests added a profile.
    EXPECT_EQ(body_of(get("/api/v1/profiles")).size(), 1u);
}

// The cases run in order on the same two profiles and build on each other. From the case that
// trims the name onwards, "printed" is expected to be called "New name", so moving a case changes
// what the later ones must expect.
TEST_F(ProfileRoutesTest, EditNameAndFingerprint)
{
    add_profile("bare");
    add_profile("printed", some_fingerprint());

    struct Case {
        char const* name;
        std::string id;
        Json body;
        std::string expected_name;
        std::optional<ProfileFingerprint> expected_fingerprint;
    };
    // What a profile without a fingerprint starts from once an edit sends one, even an empty
    // object. Fields named in the request are then laid over these values.
    ProfileFingerprint const defaults { .os = "windows", .timezone = "America/Los_Angeles", .screen_width = 1600,
        .screen_height = 900, .latitude = 34.0522, .longitude = -118.2437, .locale = "en-US" };
    // The edit of a single field: the width goes from 1280 to 1920 and the other six values stay.
    ProfileFingerprint wider = some_fingerprint();
    wider.screen_width = 1920;
    // Checks the edges: a width of 0 is taken, the height is the largest unsigned 32-bit number,
    // and the spaces around the locale are kept, although those around a name are trimmed.
    ProfileFingerprint everything { .os = "linux", .timezone = "UTC", .screen_width = 0, .screen_height = 4294967295u,
        .latitude = -1.5, .longitude = 2, .locale = " x " };
    std::vector<Case> const cases = {
        { "empty body changes nothing", "printed", Json::object(), "Profile printed", some_fingerprint() },
        { "blank name is ignored", "printed", { { "name", "   " } }, "Profile printed", some_fingerprint() },
        { "name is trimmed", "printed", { { "name", " New name " } }, "New name", some_fingerprint() },
        { "null keys count as absent", "printed", { { "name", nullptr }, { "fingerprint", nullptr } }, "New name",
            some_fingerprint() },
        { "empty fingerprint on a profile without one", "bare", { { "fingerprint", Json::object() } }, "Profile bare",
            defaults },
        { "other key forms change nothing", "printed",
            { { "fingerprint", { { "screen_width", 1 }, { "ScreenWidth", 2 }, { "screenwidth", 3 } } } }, "New name",
            some_fingerprint() },
        { "one field", "printed", { { "fingerprint", { { "screenWidth", 1920 } } } }, "New name", wider },
        { "every field, texts unchanged", "bare",
            { { "fingerprint",
                { { "os", "linux" }, { "timezone", "UTC" }, { "screenWidth", 0 }, { "screenHeight", 4294967295u },
                    { "latitude", -1.5 }, { "longitude", 2 }, { "locale", " x " } } } },
            "Profile bare", everything },
    };
    for (auto const& entry : cases) {
        // Removed before each request, so that finding the file afterwards proves this very
        // request wrote it, including the one with an empty body.
        std::filesystem::remove(settings_path());
        auto reply = send_json(HttpMethod::Put, "/api/v1/profiles/" + entry.id, entry.body);
        ASSERT_EQ(reply.status, 200) << entry.name << ": " << reply.body;
        auto stored = stored_profile(entry.id);
        ASSERT_TRUE(stored) << entry.name;
        EXPECT_EQ(stored->name, entry.expected_name) << entry.name;
        EXPECT_EQ(stored->fingerprint, entry.expected_fingerprint) << entry.name;
        EXPECT_EQ(stored->updated_at, 7u) << entry.name << ": the update time stays";
        // The answer is the stored profile itself, not an echo of the request.
        EXPECT_EQ(reply.body, json::to_json_text(*stored)) << entry.name;
        EXPECT_TRUE(std::filesystem::exists(settings_path())) << entry.name << ": the settings file is written";
    }

    // Values that do not fit the field's type: a negative number, a fraction, one past the largest
    // 32-bit value, a number given as text, a fingerprint that is not an object, and a name that
    // is not text.
    for (Json const& refused : { Json { { "fingerprint", { { "screenWidth", -1 } } } },
             Json { { "fingerprint", { { "screenWidth", 1.5 } } } },
             Json { { "fingerprint", { { "screenHeight", 4294967296u } } } },
             Json { { "fingerprint", { { "screenWidth", "1920" } } } }, Json { { "fingerprint", "x" } },
             Json { { "name", 5 } } }) {
        EXPECT_EQ(send_json(HttpMethod::Put, "/api/v1/profiles/printed", refused).status, 422) << refused.dump();
    }
    // The refused edits changed nothing: the fingerprint is still the one with the 1920 width.
    EXPECT_EQ(stored_profile("printed")->fingerprint, wider);

    auto missing = send_json(HttpMethod::Put, "/api/v1/profiles/nope", { { "name", "x" } });
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "Profile not found: nope");
}

// The edit reaches the list in memory before the settings are written. A failed write is therefore
// answered with 500 while the new name already stands, and nothing is rolled back.
TEST_F(ProfileRoutesTest, EditKeepsTheChangeWhenTheSettingsCannotBeWritten)
{
    add_profile("p1");
    // Any broken member lock makes the settings write fail, as a full disk would.
    state->sensitive_page_guard().break_for_testing();
    auto reply = send_json(HttpMethod::Put, "/api/v1/profiles/p1", { { "name", "Kept" } });
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(error_of(reply).find("Failed to lock"), std::string::npos) << reply.body;
    EXPECT_EQ(stored_profile("p1")->name, "Kept");
}

TEST_F(ProfileRoutesTest, OpenBrowserRegistersTheSessionAndTellsTheQueue)
{
    add_profile("p1");
    auto reply = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The session id in the answer is the profile's own id, and the close test below registers its
    // sessions the same way.
    EXPECT_EQ(reply.body, R"({"ok":true,"sessionId":"p1"})");

    auto requests = standin_browser_requests(*worker, OPEN_PAGE);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"],
        Json({ { "dedicated", false }, { "focus", false }, { "headless", false }, { "profile_id", "p1" },
            { "url", "about:blank" } }));
    EXPECT_EQ(open_browsers(), std::vector<std::string> { "p1" });
    // A successful open does three things: it registers the session, wakes the queue and sends one
    // snapshot that already lists the new browser.
    EXPECT_TRUE(queue_woken());
    EXPECT_EQ(snapshot_open_ids(), std::vector<Json> { Json::array({ "p1" }) });

    // An unknown profile is refused after the worker was ensured, before the worker hears of it.
    auto missing = send_empty(HttpMethod::Post, "/api/v1/profiles/nope/open-browser");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "Profile not found: nope");
    EXPECT_EQ(standin_browser_requests(*worker, OPEN_PAGE).size(), 1u);
    // The refused open sends no snapshot either. The events of the first open were taken above, so
    // an empty list here speaks for the second call.
    EXPECT_TRUE(take_events().empty());
}

TEST_F(ProfileRoutesTest, OpenBrowserReopensAHiddenBrowser)
{
    add_profile("p1");
    // The members count by being there, even with null as their value. The first reply thus means
    // a hidden browser, and the route closes it and asks for the page again.
    queue_standin_browser_replies(*worker, OPEN_PAGE,
        { { { "body", { { "pool", nullptr }, { "warning", nullptr }, { "ok", true } } } },
            // The second reply is used without looking for a hidden browser again.
            { { "body", { { "pool", true }, { "warning", "still" } } } } });
    // The close in between answers 500 with text that is not JSON, yet the page is opened again:
    // only a busy answer stops the reopening.
    queue_standin_browser_replies(*worker, CLOSE_BROWSER, { { { "status", 500 }, { "text", "not json" } } });

    auto reply = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(standin_browser_requests(*worker, OPEN_PAGE).size(), 2u);
    auto closes = standin_browser_requests(*worker, CLOSE_BROWSER);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["body"], Json({ { "profile_id", "p1" } }));
    EXPECT_EQ(open_browsers(), std::vector<std::string> { "p1" });

    // Only both members together mark a hidden browser.
    for (Json const& reply_body : { Json { { "pool", { { "warning", "x" } } } }, Json { { "warning", "x" } } }) {
        // In the first body "warning" sits inside "pool", and in the second "pool" is missing.
        // Neither leads to a close, so the count below is still 1.
        queue_standin_browser_replies(*worker, OPEN_PAGE, { { { "body", reply_body } } });
        EXPECT_EQ(send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser").status, 200);
    }
    EXPECT_EQ(standin_browser_requests(*worker, CLOSE_BROWSER).size(), 1u);
}

TEST_F(ProfileRoutesTest, OpenBrowserRefusals)
{
    add_profile("p1");
    struct Case {
        char const* name;
        Json open_replies;
        Json close_replies;
        int status;
        std::string error;
        std::size_t open_requests;
    };
    // The number in the busy message is the length of the "runs" list: three entries give 3, and a
    // text instead of a list gives 0. Busy counts with status 200 as well as 409. The worker's own
    // status is not passed on: "profile not found" sent with 400 becomes 404, and "later" sent
    // with 503 becomes 500.
    std::vector<Case> const cases = {
        { "hidden browser still busy", { { { "body", { { "pool", 1 }, { "warning", 1 } } } } },
            { { { "body", { { "status", "busy" }, { "runs", { "r1", "r2", "r3" } } } } } }, 500,
            "Browser của profile này đang chạy ẩn và có 3 flow đang chạy trên đó. Dừng các flow đó rồi bấm Mở lại "
            "(đóng browser giữa chừng sẽ làm hỏng chúng).",
            1 },
        { "busy without a run list", { { { "body", { { "pool", 1 }, { "warning", 1 } } } } },
            { { { "status", 409 }, { "body", { { "status", "busy" }, { "runs", "many" } } } } }, 500,
            "Browser của profile này đang chạy ẩn và có 0 flow đang chạy trên đó. Dừng các flow đó rồi bấm Mở lại "
            "(đóng browser giữa chừng sẽ làm hỏng chúng).",
            1 },
        { "worker refusal decides by its wording", { { { "status", 400 }, { "text", "profile not found" } } }, Json::array(),
            404, "Không mở được browser: profile not found", 1 },
        { "worker refusal", { { { "status", 500 }, { "text", "boom" } } }, Json::array(), 500,
            "Không mở được browser: boom", 1 },
        { "second open refused",
            { { { "body", { { "pool", 1 }, { "warning", 1 } } } }, { { "status", 503 }, { "text", "later" } } },
            Json::array(), 500, "Không mở được browser: later", 2 },
    };
    std::size_t open_requests = 0;
    for (auto const& entry : cases) {
        queue_standin_browser_replies(*worker, OPEN_PAGE, entry.open_replies);
        if (!entry.close_replies.empty())
            queue_standin_browser_replies(*worker, CLOSE_BROWSER, entry.close_replies);
        auto reply = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser");
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        EXPECT_EQ(error_of(reply), entry.error) << entry.name;
        open_requests += entry.open_requests;
        EXPECT_EQ(standin_browser_requests(*worker, OPEN_PAGE).size(), open_requests) << entry.name;
    }

    // A 2xx reply that is not JSON.
    queue_standin_browser_replies(*worker, OPEN_PAGE, { { { "text", "<html>" } } });
    auto unreadable = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser");
    EXPECT_TRUE(error_of(unreadable).starts_with("Worker trả về không đọc được: ")) << unreadable.body;
    // The parser's own text decides the status by its wording.
    EXPECT_EQ(unreadable.status, rest_api::status_from_message(error_of(unreadable)));

    // Holds for all the refusals above together: no session was registered, the queue was not
    // woken and no event was sent.
    EXPECT_TRUE(open_browsers().empty());
    EXPECT_FALSE(queue_woken());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(ProfileRoutesTest, OpenBrowserWithoutAWorker)
{
    add_profile("p1");
    // Fails before the worker can be asked anything, and its message reaches the client unchanged.
    ensure_worker = [](WorkerState&) -> Result<void> { return fail("Failed to spawn worker process: no such file"); };
    auto not_started = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser");
    EXPECT_EQ(not_started.status, 500);
    EXPECT_EQ(error_of(not_started), "Failed to spawn worker process: no such file");

    // Now the worker counts as ready but no longer listens, so the call itself fails. That error
    // gets a prefix of its own, which tells the two situations apart.
    ensure_worker = [](WorkerState&) -> Result<void> { return {}; };
    worker->stop();
    auto unreachable = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser");
    EXPECT_EQ(unreachable.status, 500);
    EXPECT_TRUE(error_of(unreachable).starts_with("Không gọi được worker: ")) << unreachable.body;
    EXPECT_TRUE(open_browsers().empty());
}

TEST_F(ProfileRoutesTest, CloseBrowser)
{
    add_profile("p1");
    ASSERT_EQ(send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser").status, 200);
    // Uses up the wake and the events caused by the open above; otherwise the checks after the
    // close would pass on those.
    queue_woken();
    take_events();

    // Confirmed by the agent close: no remote close is tried.
    auto closed = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/close-browser");
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.body, R"({"ok":true})");
    EXPECT_TRUE(standin_browser_requests(*worker, CLOSE_REMOTE).empty());
    EXPECT_TRUE(open_browsers().empty());
    EXPECT_TRUE(queue_woken());
    EXPECT_EQ(snapshot_open_ids(), std::vector<Json> { Json::array() });

    // Neither close confirms: the session stays and the answer is false, with the queue told all the same.
    ASSERT_TRUE(register_browser_session(*state, "p1", "p1"));
    auto unconfirmed = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/close-browser");
    EXPECT_EQ(unconfirmed.body, R"({"ok":false})");
    auto remote = standin_browser_requests(*worker, CLOSE_REMOTE);
    ASSERT_EQ(remote.size(), 1u);
    // The remote close is asked by session id, where the agent close goes by profile id. Here both
    // have the same value.
    EXPECT_EQ(remote[0]["body"], Json({ { "session_id", "p1" } }));
    EXPECT_EQ(open_browsers(), std::vector<std::string> { "p1" });
    EXPECT_TRUE(queue_woken());
    EXPECT_EQ(snapshot_open_ids().size(), 1u);

    // An agent close that fails goes straight to the remote close, which confirms.
    queue_standin_browser_replies(*worker, CLOSE_BROWSER, { { { "status", 404 }, { "body", { { "ok", true } } } } });
    queue_standin_browser_replies(*worker, CLOSE_REMOTE, { { { "body", { { "ok", true } } } } });
    EXPECT_EQ(send_empty(HttpMethod::Post, "/api/v1/profiles/p1/close-browser").body, R"({"ok":true})");
    EXPECT_TRUE(open_browsers().empty());
}

TEST_F(ProfileRoutesTest, CloseBrowserRefusals)
{
    // No profile is added: closing goes by the open session and does not look for the profile in
    // the list.
    ASSERT_TRUE(register_browser_session(*state, "p1", "p1"));
    queue_standin_browser_replies(*worker, CLOSE_BROWSER, { { { "body", { { "status", "busy" }, { "runs", { 1, 2 } } } } } });
    auto busy = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/close-browser");
    EXPECT_EQ(busy.status, 500);
    EXPECT_EQ(error_of(busy), "Không đóng: còn 2 flow đang chạy trên browser này. Dừng chúng trước.");
    // A busy answer ends the attempt. Going on to the remote close would take the browser away
    // from the two flows still running on it.
    EXPECT_TRUE(standin_browser_requests(*worker, CLOSE_REMOTE).empty());

    worker->stop();
    auto unreachable = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/close-browser");
    EXPECT_EQ(unreachable.status, 500);
    EXPECT_TRUE(error_of(unreachable).starts_with("Failed to close profile browser: ")) << unreachable.body;

    // Neither refusal forgets the session, wakes the queue or sends a snapshot, so the rest of the
    // application still sees the browser as open.
    EXPECT_EQ(open_browsers(), std::vector<std::string> { "p1" });
    EXPECT_FALSE(queue_woken());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(ProfileRoutesTest, ForceRelease)
{
    // The profile id comes first and the session id second. The two entries are crossed on
    // purpose: "p1" is the key of one and the session id of the other.
    ASSERT_TRUE(register_browser_session(*state, "p1", "session-of-p1"));
    ASSERT_TRUE(register_browser_session(*state, "p2", "p1"));

    // Only the key counts: the entry whose session id is p1 stays.
    auto released = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/force-release");
    ASSERT_EQ(released.status, 200);
    EXPECT_EQ(released.body, R"({"ok":true,"removed":true})");
    EXPECT_EQ(open_browsers(), std::vector<std::string> { "p2" });
    EXPECT_EQ(snapshot_open_ids(), std::vector<Json> { Json::array({ "p2" }) });

    auto again = send_empty(HttpMethod::Post, "/api/v1/profiles/p1/force-release");
    EXPECT_EQ(again.body, R"({"ok":true,"removed":false})");
    EXPECT_EQ(snapshot_open_ids().size(), 1u) << "the snapshot is sent all the same";
    EXPECT_FALSE(queue_woken()) << "the scheduler is not woken";
    EXPECT_TRUE(standin_browser_requests(*worker).empty()) << "the worker is not told";

    // Breaks the lock on the sessions while "p2" is still registered, so the 500 comes from the
    // lock and not from a missing entry.
    state->browser_sessions().break_for_testing();
    auto broken = send_empty(HttpMethod::Post, "/api/v1/profiles/p2/force-release");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(error_of(broken), "Failed to lock sessions");
}

TEST_F(ProfileRoutesTest, BrokenProfileLock)
{
    state->profiles().break_for_testing();
    // All four requests are sent while the list is built, before the first check. The open is
    // answered with the lock error, not with 404, so a list that cannot be read is not taken for
    // an unknown profile.
    for (auto const& reply : { get("/api/v1/profiles"), send_json(HttpMethod::Post, "/api/v1/profiles", { { "name", "x" } }),
             send_json(HttpMethod::Put, "/api/v1/profiles/p1", Json::object()),
             send_empty(HttpMethod::Post, "/api/v1/profiles/p1/open-browser") }) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(error_of(reply), "Failed to lock profiles");
    }
}
