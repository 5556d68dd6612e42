/*
 * Starts, stops and reconfigures the REST API over loopback, and compares what the API state
 * reports with what HTTP requests get and what the settings file holds. A start ends either with a
 * listening port or with a stored error that the info call shows. A stop flips the running flag
 * before the port goes, so tests wait for `listening_port()` to empty before they count on a
 * refusal. The tests share the fixture's `state` and `api`, and one swaps in a new `api` before
 * starting, because the address to bind belongs to it.
 */
#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/files.h"
#include "rest_api/api_settings.h"
#include "rest_server_fixture.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// A listening socket on a loopback port the system chose, held for the life of the object.
class TakenPort {
public:
    // The address leaves its port at zero, which makes the system choose a free one. `port()`
    // stays 0 unless all the calls succeed, so a caller must check it before use.
    TakenPort()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: `getsockname` can tell the chosen port only after `bind`. On failure
        // the descriptor stays in `m_socket`, and the destructor closes it.
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_socket, 1) != 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~TakenPort()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    // A copy would close the same descriptor a second time.
    TakenPort(TakenPort const&) = delete;
    TakenPort& operator=(TakenPort const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_socket { -1 };
    std::uint16_t m_port { 0 };
};

class ServerLifecycleTest : public RestServerFixture {
protected:
    // Spawns a start without waiting for it, as the settings command does.
    void spawn_start()
    {
        // `context()` is called here, on the test's thread, and the task keeps the result as its
        // own.
        runtime.spawn_blocking([context = context()](std::stop_token stop) {
            rest_api::start_rest_api_server(context, std::move(stop));
        });
    }

    // A refused connection, a timeout and any status other than 200 all come back as false.
    bool health_answers(std::uint16_t port)
    {
        zolta::HttpRequest probe;
        probe.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
        probe.timeout = EVENT_PATIENCE;
        auto reply = http_send(probe);
        return reply && reply->status == 200;
    }
};

}

TEST_F(ServerLifecycleTest, StartWhileServingThenStopThenStart)
{
    start_server();
    ASSERT_TRUE(api->is_running());
    auto const first_port = *api->listening_port();
    EXPECT_TRUE(health_answers(first_port));

    // A second start while serving returns without touching the serving one.
    rest_api::start_rest_api_server(context(), {});
    EXPECT_TRUE(api->is_running());
    EXPECT_EQ(api->listening_port(), first_port);
    EXPECT_TRUE(health_answers(first_port));

    // A stop reads as not running at once; the task then lets go of its port.
    rest_api::stop_rest_api_server(*api);
    EXPECT_FALSE(api->is_running());
    // Probing health before the port is gone could still reach the old listener.
    ASSERT_TRUE(wait_for_status([&] { return !api->listening_port(); }));
    EXPECT_FALSE(health_answers(first_port));

    // The next start serves again, and a stop with nothing serving is harmless.
    start_server();
    ASSERT_TRUE(api->is_running());
    EXPECT_TRUE(health_answers(*api->listening_port()));
    rest_api::stop_rest_api_server(*api);
    ASSERT_TRUE(wait_for_status([&] { return !api->listening_port(); }));
    rest_api::stop_rest_api_server(*api);
    EXPECT_FALSE(api->is_running());
}

TEST_F(ServerLifecycleTest, ATakenPortIsReportedUntilTheNextGoodStart)
{
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    // `taken` lives until the test ends, so the port cannot come free before the start tries to
    // bind it.
    api = rest_api::RestApiState::create_with("127.0.0.1", std::to_string(taken.port()));
    ASSERT_TRUE(state->api_enabled().set(true));
    start_server();
    EXPECT_FALSE(api->is_running());
    auto info = rest_api::get_rest_api_info(*state, *api);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->enabled);
    EXPECT_FALSE(info->running);
    // The system's text for `EADDRINUSE` is part of the match, so a bind that failed for another
    // reason would not pass.
    EXPECT_EQ(info->error, "Failed to bind REST API on 127.0.0.1:" + std::to_string(taken.port()) + ": "
            + os_error_text(EADDRINUSE));

    // The failure stays shown after a stop, and a start that binds clears it.
    rest_api::stop_rest_api_server(*api);
    // The fallback is empty, so a snapshot that could not be read fails this check just as a
    // cleared error would.
    EXPECT_TRUE(api->last_error().snapshot().value_or(std::nullopt));
    api = rest_api::RestApiState::create_with("127.0.0.1", "0");
    // The new state gets an error planted by hand; without it, finding none after the start would
    // not show that the start clears it.
    ASSERT_TRUE(api->last_error().set(std::string("earlier failure")));
    start_server();
    ASSERT_TRUE(wait_for_status([&] { return api->is_running(); }));
    // Here the fallback is a text, the reverse of the check above, so an unreadable snapshot
    // cannot pass for a cleared error.
    EXPECT_EQ(api->last_error().snapshot().value_or(std::string("lock broken")), std::nullopt);
}

TEST_F(ServerLifecycleTest, SwitchingTheApiOnAndOff)
{
    // With no key stored, the key found after switching on must have been made by that call.
    ASSERT_TRUE(state->api_key().set(std::nullopt));
    int starts = 0;
    auto on = rest_api::set_api_enabled(*state, *api, true, [&] {
        ++starts;
        spawn_start();
    });
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(on->enabled);
    EXPECT_TRUE(on->auth_enabled);
    ASSERT_TRUE(on->api_key);
    EXPECT_EQ(on->api_key->size(), 43u);
    auto stored = Json::parse(read_text(settings_path()));
    EXPECT_EQ(stored["api_enabled"], true);
    EXPECT_EQ(stored["api_key"], *on->api_key);
    ASSERT_TRUE(wait_for_status([&] { return api->is_running(); }));

    // Switching on again keeps the key; switching off keeps it too and stops the server.
    auto again = rest_api::set_api_enabled(*state, *api, true, [&] { ++starts; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->api_key, on->api_key);
    auto off = rest_api::set_api_enabled(*state, *api, false, [&] { ++starts; });
    ASSERT_TRUE(off);
    // One call for each switching on, even with the server already running, and none for switching
    // off.
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(off->enabled);
    EXPECT_FALSE(off->running);
    EXPECT_TRUE(off->auth_enabled);
    EXPECT_EQ(off->api_key, on->api_key);
    EXPECT_EQ(Json::parse(read_text(settings_path()))["api_enabled"], false);
    ASSERT_TRUE(wait_for_status([&] { return !api->listening_port(); }));
}

TEST_F(ServerLifecycleTest, ARegeneratedKeyRefusesTheOldOne)
{
    start_server();
    ASSERT_TRUE(api->is_running());
    // The server keeps running through both changes, so the 401 and 200 below show that a new key
    // counts without a restart.
    auto first = rest_api::regenerate_api_key(*state);
    auto second = rest_api::regenerate_api_key(*state);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(Json::parse(read_text(settings_path()))["api_key"], *second);
    EXPECT_EQ(get("/api/v1/flow-jobs", { { "x-api-key", *first } }).status, 401);
    EXPECT_EQ(get("/api/v1/flow-jobs", { { "x-api-key", *second } }).status, 200);
}

TEST_F(ServerLifecycleTest, TextSettingsAreNormalisedAsStored)
{
    struct UrlCase {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    };
    std::vector<UrlCase> const urls = {
        { "https://api.example.net/// ", "https://api.example.net" },
        { "  http://host:1/a/ ", "http://host:1/a" },
        { "///", std::nullopt },
        { " \t ", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    // The entries overwrite one another in turn, so "///" also shows that a URL stored earlier is
    // cleared.
    for (auto const& entry : urls) {
        ASSERT_TRUE(rest_api::set_public_url(*state, entry.given));
        EXPECT_EQ(*rest_api::get_public_url(*state), entry.stored) << entry.given.value_or("null");
    }

    struct ProfileCase {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    };
    // Unlike a URL, an id is not trimmed: " p1 " keeps its spaces, and only a wholly blank one
    // becomes null. An id that nothing here has defined is accepted as given.
    std::vector<ProfileCase> const profiles = {
        { " p1 ", " p1 " },
        { "   ", std::nullopt },
        { "unknown-id", "unknown-id" },
        { std::nullopt, std::nullopt },
    };
    for (auto const& entry : profiles) {
        ASSERT_TRUE(rest_api::set_api_profile_id(*state, entry.given));
        EXPECT_EQ(*rest_api::get_api_profile_id(*state), entry.stored) << entry.given.value_or("null");
        auto file = Json::parse(read_text(settings_path()));
        // `value` gives null for a missing key as well as for a stored null, so either form in the
        // file passes.
        EXPECT_EQ(file.value("api_profile_id", Json()), entry.stored ? Json(*entry.stored) : Json()) << entry.given.value_or("null");
    }

    ASSERT_TRUE(rest_api::set_ai_api_enabled(*state, true));
    EXPECT_TRUE(*rest_api::get_ai_api_enabled(*state));
    EXPECT_EQ(Json::parse(read_text(settings_path()))["ai_api_enabled"], true);
    ASSERT_TRUE(rest_api::set_ai_api_enabled(*state, false));
    EXPECT_FALSE(*rest_api::get_ai_api_enabled(*state));
}
