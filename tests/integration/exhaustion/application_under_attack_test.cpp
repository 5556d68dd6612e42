#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/interface_line.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

extern char** environ;

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The built application, headless, under the usual soft limit of 1,024 open files (its hard limit too, so that
// it cannot raise it), while a local program that knows neither its key nor its secret tries to take every
// connection it has. Its REST API and its bridge must go on answering, and it must go on running.

namespace {

// How soon a probe must be answered while an attack goes on.
constexpr auto PROBE_PATIENCE = std::chrono::milliseconds(static_cast<long>(2000 * TIMING_SLACK));
constexpr std::size_t ATTACKERS = 1100;

class ApplicationUnderAttackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This process holds every attacking connection besides the application's own descriptors.
        ASSERT_TRUE(raise_open_file_limit(4 * ATTACKERS + 256));
        s_root = std::make_unique<TempDir>();
        s_app = std::make_unique<ChildProcess>();
        s_api_port = static_cast<std::uint16_t>(free_port());

        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            auto const equals = text.find('=');
            if (equals == std::string_view::npos || text.starts_with("QUORVEX_") || text.starts_with("ZOLTA_")
                || text.starts_with("XDG_") || text.starts_with("DISPLAY") || text.starts_with("WAYLAND_"))
                continue;
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
        auto const root = s_root->path();
        std::filesystem::create_directories(root / "home");
        variables["HOME"] = (root / "home").string();
        variables["XDG_DATA_HOME"] = (root / "data").string();
        variables["XDG_CONFIG_HOME"] = (root / "config").string();
        variables["QUORVEX_API_PORT"] = std::to_string(s_api_port);
        // The sanitizer's leak scan at exit is no part of what is tried here.
        char const* sanitizer = std::getenv("ASAN_OPTIONS");
        variables["ASAN_OPTIONS"] = (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
        std::vector<std::string> environment;
        for (auto const& [name, value] : variables)
            environment.push_back(name + "=" + value);

        auto const program = (std::filesystem::path(ZOLTA_BUILD_DIR) / "quorvex-app").string();
        auto spawned = s_app->spawn("/usr/bin/prlimit", { "--nofile=1024:1024", "--", program, "--headless" },
            root / "stderr.txt", environment);
        ASSERT_TRUE(spawned) << spawned.error();
        auto line = s_app->read_first_line("the application", std::chrono::seconds(60));
        ASSERT_TRUE(line) << line.error();
        ASSERT_TRUE(line->starts_with(INTERFACE_LINE_PREFIX)) << *line;
        auto printed = read_interface_line(*line);
        s_token = std::move(printed.token);
        s_ui_port = printed.port;

        auto enabled = invoke(R"({"cmd":"set_api_enabled","args":{"enabled":true}})");
        ASSERT_TRUE(enabled) << s_app->log_text();
        s_api_key = Json::parse(*enabled)["value"]["apiKey"].get<std::string>();
        bool serving = false;
        for (int attempt = 0; attempt < 200 && !serving; ++attempt) {
            serving = answered(s_api_port, health_request(), 1s).has_value();
            if (!serving)
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(serving) << s_app->log_text();
    }

    static void TearDownTestSuite()
    {
        if (s_app)
            s_app->terminate(std::chrono::seconds(60));
        s_app.reset();
        s_root.reset();
    }

    void TearDown() override
    {
        ASSERT_TRUE(s_app && s_app->running());
        EXPECT_EQ(s_app->log_text().find("terminate called"), std::string::npos) << s_app->log_text();
    }

    // The answer's body when one whole answer with status 200 came within `patience` on a fresh connection.
    static std::optional<std::string> answered(std::uint16_t port, std::string const& request, std::chrono::milliseconds patience)
    {
        auto connection = RawConnection::open(port);
        if (!connection || !connection->send(request))
            return std::nullopt;
        auto reply = connection->read_reply(patience);
        if (!reply || !reply->starts_with("HTTP/1.1 200"))
            return std::nullopt;
        return reply->substr(reply->find("\r\n\r\n") + 4);
    }

    static std::string health_request()
    {
        return fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s_api_port);
    }

    static std::string command_request(std::string const& body)
    {
        return fmt::format("POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-zolta-bridge-token: {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            s_ui_port, s_token, body.size(), body);
    }

    static std::optional<std::string> invoke(std::string const& body, std::chrono::milliseconds patience = 60s)
    {
        return answered(s_ui_port, command_request(body), patience);
    }

    // Probes both servers again and again while the attack goes on: every probe answered in time.
    static void expect_both_servers_answer(std::string const& attack)
    {
        for (int probe = 0; probe < 5; ++probe) {
            auto const began = std::chrono::steady_clock::now();
            EXPECT_TRUE(answered(s_api_port, health_request(), PROBE_PATIENCE)) << attack << ": REST health, probe " << probe;
            EXPECT_TRUE(invoke(R"({"cmd":"get_platform","args":{}})", PROBE_PATIENCE)) << attack << ": a bridge command, probe " << probe;
            EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * PROBE_PATIENCE) << attack;
            std::this_thread::sleep_for(200ms);
        }
    }

    static std::string host(std::uint16_t port) { return fmt::format("Host: 127.0.0.1:{}\r\n", port); }

    static inline std::unique_ptr<TempDir> s_root;
    static inline std::unique_ptr<ChildProcess> s_app;
    static inline std::uint16_t s_api_port { 0 };
    static inline std::uint16_t s_ui_port { 0 };
    static inline std::string s_token;
    static inline std::string s_api_key;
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
        { "the bridge", s_ui_port, "POST /x HTTP/1.1\r\n" + host(s_ui_port) + "Content-Length: 1000000\r\n\r\nb" },
        { "the REST API", s_api_port, "POST /api/v1/flows HTTP/1.1\r\n" + host(s_api_port) + "Content-Length: 1000000\r\n\r\nb" },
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
        { "the REST API", s_api_port, "GET /api/v1/health HTTP/1.1\r\n" + host(s_api_port) },
        { "the bridge", s_ui_port, "GET /index.html HTTP/1.1\r\n" + host(s_ui_port) },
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
    // and the grace of 30 s runs out before the second byte.
    auto connection = RawConnection::open(s_api_port);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(fmt::format("POST /api/v1/flows HTTP/1.1\r\n{}x-api-key: {}\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 100\r\n\r\n{{",
        host(s_api_port), s_api_key)));
    std::optional<std::string> reply;
    auto const began = std::chrono::steady_clock::now();
    while (!reply && std::chrono::steady_clock::now() - began < 60s) {
        reply = connection->read_until("\r\n\r\n", 20s);
        if (!reply)
            (void)connection->send(" ");
    }
    ASSERT_TRUE(reply) << "the drip held its connection for a minute";
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 408")) << *reply;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 45s);
}
