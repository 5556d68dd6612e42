#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "running_app.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"
#include "support/timing_slack.h"

using namespace std::chrono_literals;

// The built application, headless, under the usual soft limit of 1,024 open files (its hard limit too, so that
// it cannot raise it), while a local program tries to take every connection it has (knowing neither its key
// nor its secret), or holds its key or the page's token and tries to hold up everyone else with bodies that
// never end. Its REST API and its bridge must go on answering, and it must go on running.

namespace {

// How soon a probe must be answered while an attack goes on: far longer than an answer given in turn takes in a
// sanitized build on two busy processors, and shorter than a probe kept waiting for an attacker's head to time
// out (10 s).
constexpr auto PROBE_PATIENCE = std::chrono::milliseconds(static_cast<long>(5000 * TIMING_SLACK));
constexpr std::size_t ATTACKERS = 1100;

class ApplicationUnderAttackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This process holds every attacking connection besides the application's own descriptors.
        ASSERT_TRUE(raise_open_file_limit(4 * ATTACKERS + 256));
        s_app.start("1024:1024");
    }

    static void TearDownTestSuite() { s_app.stop(); }

    void SetUp() override { ASSERT_FALSE(s_app.api_key().empty()) << "the application did not start"; }

    void TearDown() override
    {
        ASSERT_TRUE(s_app.process().running());
        EXPECT_EQ(s_app.process().log_text().find("terminate called"), std::string::npos) << s_app.process().log_text();
    }

    static std::optional<std::string> answered(std::uint16_t port, std::string const& request, std::chrono::milliseconds patience)
    {
        return RunningApp::answered(port, request, patience);
    }

    static std::string health_request() { return s_app.health_request(); }

    static std::optional<std::string> invoke(std::string const& body, std::chrono::milliseconds patience = EVENT_PATIENCE)
    {
        return s_app.invoke(body, patience);
    }

    // Probes both servers again and again while the attack goes on: every probe answered in time.
    static void expect_both_servers_answer(std::string const& attack)
    {
        for (int probe = 0; probe < 5; ++probe) {
            auto const began = std::chrono::steady_clock::now();
            EXPECT_TRUE(answered(s_app.api_port(), health_request(), PROBE_PATIENCE)) << attack << ": REST health, probe " << probe;
            EXPECT_TRUE(invoke(R"({"cmd":"get_platform","args":{}})", PROBE_PATIENCE)) << attack << ": a bridge command, probe " << probe;
            EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * PROBE_PATIENCE) << attack;
            std::this_thread::sleep_for(200ms);
        }
    }

    static std::string host(std::uint16_t port) { return RunningApp::host(port); }

    static inline RunningApp s_app;
};

}

TEST_F(ApplicationUnderAttackTest, DrippingBodiesOnEitherServerLeaveBothAnswering)
{
    // Bodies announced at a megabyte and sent a byte every 20 s, to a path each server refuses on the head;
    // the bridge first, so that the REST API's loops meet the attack before their first connection.
    struct Attack {
        char const* name;
        std::uint16_t port;
        std::string head;
    };
    std::vector<Attack> const attacks = {
        { "the bridge", s_app.ui_port(), "POST /x HTTP/1.1\r\n" + host(s_app.ui_port()) + "Content-Length: 1000000\r\n\r\nb" },
        { "the REST API", s_app.api_port(), "POST /api/v1/flows HTTP/1.1\r\n" + host(s_app.api_port()) + "Content-Length: 1000000\r\n\r\nb" },
    };
    for (auto const& attack : attacks) {
        SlowClients dripping(attack.port, attack.head, ATTACKERS, 20s, "b");
        EXPECT_GT(dripping.opened(), ATTACKERS / 2) << attack.name;
        expect_both_servers_answer(std::string("dripping bodies on ") + attack.name);
    }
}

TEST_F(ApplicationUnderAttackTest, SlowHeadsOnEitherServerLeaveBothAnswering)
{
    struct Attack {
        char const* name;
        std::uint16_t port;
        std::string head;
    };
    std::vector<Attack> const attacks = {
        { "the REST API", s_app.api_port(), "GET /api/v1/health HTTP/1.1\r\n" + host(s_app.api_port()) },
        { "the bridge", s_app.ui_port(), "GET /index.html HTTP/1.1\r\n" + host(s_app.ui_port()) },
    };
    for (auto const& attack : attacks) {
        SlowClients slow(attack.port, attack.head, ATTACKERS);
        EXPECT_GT(slow.opened(), ATTACKERS / 2) << attack.name;
        expect_both_servers_answer(std::string("slow heads on ") + attack.name);
    }
}

TEST_F(ApplicationUnderAttackTest, ABodyThatDripsAByteEveryTwentySecondsEndsWithATimeout)
{
    // With the key, so that the body is read: its 100 bytes at a byte every 20 s fall far below the least rate,
    // and the grace of 5 s runs out before the second byte.
    auto connection = RawConnection::open(s_app.api_port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(fmt::format("POST /api/v1/flows HTTP/1.1\r\n{}x-api-key: {}\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 100\r\n\r\n{{",
        host(s_app.api_port()), s_app.api_key())));
    std::optional<std::string> reply;
    auto const began = std::chrono::steady_clock::now();
    while (!reply && std::chrono::steady_clock::now() - began < EVENT_PATIENCE) {
        reply = connection->read_until("\r\n\r\n", 20s);
        if (!reply)
            (void)connection->send(" ");
    }
    ASSERT_TRUE(reply) << "the drip was never cut";
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 408")) << *reply;
    EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(45s));
}

TEST_F(ApplicationUnderAttackTest, OwnClientsDrippingLargeBodiesHoldUpNobodyAndAreCut)
{
    // With the key and the token, so that the bodies are read: nine uploads announced at 32 MiB and four bridge
    // commands at 64 MiB, each sent a byte every 3 s. What they announce takes no memory, so every other request
    // is answered as usual; far below the least rate, each is cut with 408 once its grace has passed.
    constexpr std::size_t MIB = 1024 * 1024;
    std::string const boundary = "drip-boundary";
    struct Dripper {
        std::string name;
        RawConnection connection;
        std::optional<std::string> answer {};
    };
    std::vector<Dripper> drippers;
    for (int index = 0; index < 9; ++index) {
        auto connection = RawConnection::open(s_app.api_port());
        ASSERT_TRUE(connection && connection->send(s_app.upload_head(32 * MIB, boundary) + "--"));
        drippers.push_back({ fmt::format("upload {}", index), std::move(*connection) });
    }
    for (int index = 0; index < 4; ++index) {
        auto connection = RawConnection::open(s_app.ui_port());
        ASSERT_TRUE(connection && connection->send(s_app.command_head(64 * MIB) + "{"));
        drippers.push_back({ fmt::format("bridge command {}", index), std::move(*connection) });
    }
    auto const began = std::chrono::steady_clock::now();
    auto next_drop = began + 3s;
    auto const drip_when_due = [&] {
        if (std::chrono::steady_clock::now() < next_drop)
            return;
        for (auto& dripper : drippers) {
            if (!dripper.answer)
                (void)dripper.connection.send("x");
        }
        next_drop += 3s;
    };

    // A small upload and a small bridge command, answered while the bodies drip.
    std::string const image = "\x89PNG\r\n\x1A\nsmall-image-bytes";
    std::string const small_upload = fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n{1}\r\n--{0}--\r\n",
        boundary, image);
    for (int probe = 0; probe < 4; ++probe) {
        auto const asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(answered(s_app.api_port(), s_app.upload_head(small_upload.size(), boundary) + small_upload, PROBE_PATIENCE))
            << "a small upload, probe " << probe;
        EXPECT_TRUE(invoke(R"({"cmd":"get_platform","args":{}})", PROBE_PATIENCE)) << "a bridge command, probe " << probe;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * PROBE_PATIENCE);
        drip_when_due();
        std::this_thread::sleep_for(700ms);
    }

    // Every dripper cut, each with a 408, within a minute.
    while (std::chrono::steady_clock::now() - began < EVENT_PATIENCE) {
        bool waiting = false;
        for (auto& dripper : drippers) {
            if (!dripper.answer)
                dripper.answer = dripper.connection.read_until("\r\n\r\n", 20ms);
            waiting = waiting || !dripper.answer;
        }
        if (!waiting)
            break;
        drip_when_due();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(60s));
    for (auto const& dripper : drippers) {
        ASSERT_TRUE(dripper.answer) << dripper.name << " was never cut";
        EXPECT_TRUE(dripper.answer->starts_with("HTTP/1.1 408")) << dripper.name << ": " << *dripper.answer;
    }
}
