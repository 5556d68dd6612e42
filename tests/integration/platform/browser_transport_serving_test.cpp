/*
 * Drives a browser transport over raw connections, to check behaviour at the level of bytes and
 * sockets: 2,000 unfinished requests at once, a large embedded file and its HEAD answer, bodies
 * announced but refused, and a client that ends its sending side early. The fixture builds the
 * bridge but no transport; a test starts one, takes its port and writes its requests by hand. The
 * secret is read from the running transport, so request text has to be put together after the
 * start. Teardown goes from the outside in: transport, bridge, runtime.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/browser_transport.h"
#include "platform/scripted_platform_services.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace zolta::platform;
using namespace std::chrono_literals;

namespace {

// The bridge core with the embedded interface; the transport is started by each test.
class BrowserTransportServingTest : public ::testing::Test {
protected:
    BrowserTransportServingTest()
    {
        CommandRegistry commands;
        MUST(add_platform_commands(commands));
        m_bridge = std::make_unique<Bridge>(std::move(commands), m_platform, m_events, m_scope, m_runtime);
    }

    ~BrowserTransportServingTest() override
    {
        // Null when a test ended before its transport was started, as when the descriptor limit
        // cannot be raised.
        if (m_transport)
            m_transport->stop();
        m_bridge.reset();
        m_runtime.shutdown();
    }

    // A request as the page sends it, with the secret when the transport has one.
    std::string get(std::string const& path, std::uint16_t port, std::string_view method = "GET") const
    {
        return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, path, port, secret_header());
    }

    // The secret is whatever follows "token=" (six characters) in the address. The line brings its
    // own CRLF, so it fits between other header lines, and an empty result leaves get() with a
    // complete request that has no secret.
    std::string secret_header() const
    {
        if (!m_transport)
            return {};
        auto const url = m_transport->url();
        return fmt::format("{}: {}\r\n", BrowserTransport::TOKEN_HEADER, url.substr(url.find("token=") + 6));
    }

    // Order matters: m_assets is built from m_scope, and the bridge and the transport come after
    // the objects they are built from, so they are destroyed before them.
    Runtime m_runtime { 2 };
    EventHub m_events;
    AssetScope m_scope;
    ScriptedPlatformServices m_platform;
    AssetServer m_assets { embedded_assets(), m_scope };
    std::unique_ptr<Bridge> m_bridge;
    std::unique_ptr<BrowserTransport> m_transport;
};

}

TEST_F(BrowserTransportServingTest, TwoThousandSlowConnectionsKeepNobodyWaiting)
{
    // Both ends of each connection are in this process, so 2,000 clients take 4,000 descriptors
    // before anything else is counted.
    ASSERT_TRUE(raise_open_file_limit(8192)) << "this test needs some 4,100 descriptors";
    m_transport = MUST(BrowserTransport::start(*m_bridge, m_assets));
    auto const port = m_transport->port();
    auto const page = get("/index.html", port);
    // One request is answered before the threads are counted, so a thread started for the first
    // answer is not taken for one the slow clients caused.
    ASSERT_TRUE(answer_time_ms(port, page));
    auto const threads_before = thread_count();

    // The text stops after a header line, without the blank line that ends a request's head, so
    // the transport cannot answer these requests yet.
    SlowClients slow(port, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + secret_header(), 2000);
    ASSERT_EQ(slow.opened(), 2000u);
    // The first new client may wait while the transport takes in the burst of connections before it.
    ASSERT_TRUE(answer_time_ms(port, page));
    for (int probe = 0; probe < 20; ++probe) {
        auto took = answer_time_ms(port, page);
        ASSERT_TRUE(took) << "probe " << probe << " got no answer";
        EXPECT_LT(*took, PROMPT_ANSWER_MS) << "probe " << probe;
    }
    // A thread for each connection would add 2,000 here; three are tolerated.
    EXPECT_LE(thread_count(), threads_before + 3);
}

TEST_F(BrowserTransportServingTest, LargeEmbeddedFilesArriveWholeAndHeadRequestsLearnTheirLength)
{
    m_transport = MUST(BrowserTransport::start(*m_bridge, m_assets));
    auto const port = m_transport->port();
    auto const* font = m_assets.find("/fonts/material-symbols-outlined.woff2");
    ASSERT_NE(font, nullptr);
    // The request names no accepted encoding, so the body is compared with the decompressed bytes
    // and not with the embedded ones.
    auto const expected = AssetServer::decompress(*font);
    ASSERT_TRUE(expected);

    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection && connection->send(get("/fonts/material-symbols-outlined.woff2", port)));
    auto reply = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    auto const split = reply->find("\r\n\r\n");
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << reply->substr(0, split);
    EXPECT_TRUE(reply->substr(split + 4) == *expected) << "the font arrived changed";

    // Sent on the connection that carried the font, which therefore has to stay open after a large
    // answer. Only the head is awaited, as an answer to HEAD has no body, yet its length must be
    // the one GET would send.
    ASSERT_TRUE(connection->send(get("/fonts/material-symbols-outlined.woff2", port, "HEAD")));
    auto head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Length: " + std::to_string(expected->size()) + "\r\n"), std::string::npos) << *head;
}

TEST_F(BrowserTransportServingTest, BodiesTheTransportWillNotTakeAreRefusedBeforeTheyAreRead)
{
    m_transport = MUST(BrowserTransport::start(*m_bridge, m_assets));
    auto const port = m_transport->port();
    constexpr std::size_t THIRTY_MIB = 30 * 1024 * 1024;
    struct Case {
        char const* name;
        std::string head;
        std::string status;
    };
    std::vector<Case> const cases = {
        // Every path outside the bridge's own is an asset path, which takes GET alone and no body.
        { "a post to an asset path", fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port), "405" },
        { "TRACE on an asset path", fmt::format("TRACE /index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port), "405" },
        { "a body with a page's request", fmt::format("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port), "413" },
        { "a command without the secret", fmt::format("POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port), "401" },
    };
    std::string const body(THIRTY_MIB, 'b');
    auto const resident_before = resident_bytes();
    std::vector<RawConnection> clients;
    for (int round = 0; round < 5; ++round) {
        for (auto const& entry : cases) {
            auto connection = RawConnection::open(port);
            ASSERT_TRUE(connection);
            // The head announces 30 MiB and the body is held back, so a reply at this point can
            // rest on the head alone.
            ASSERT_TRUE(connection->send(entry.head + fmt::format("Expect: 100-continue\r\nContent-Length: {}\r\n\r\n", THIRTY_MIB)));
            auto reply = connection->read_reply(EVENT_PATIENCE);
            ASSERT_TRUE(reply) << entry.name << ": no answer before the body";
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + entry.status)) << entry.name << ": " << *reply;
            // Kept open after the refusal, so that the body can still be sent on the same
            // connection.
            clients.push_back(std::move(*connection));
        }
    }
    // The bodies come all the same, at once; the transport drops what it reads of them.
    {
        // The threads are joined at the end of this block, so memory is measured after the last
        // send has returned. A send may fail if the transport closes the connection midway, which
        // is why its result is dropped.
        std::vector<std::jthread> senders;
        for (auto& client : clients)
            senders.emplace_back([&client, &body] { (void)client.send(body); });
    }
    // Signed, since memory may also have shrunk. Twenty clients with 30 MiB each offer 600 MiB,
    // far above the 64 MiB allowed.
    auto const growth = static_cast<std::int64_t>(resident_bytes()) - static_cast<std::int64_t>(resident_before);
    EXPECT_LT(growth, 64 * 1024 * 1024) << "the transport kept what it was sent";
}

TEST_F(BrowserTransportServingTest, ACommandWhoseClientEndsItsSideIsAnswered)
{
    m_transport = MUST(BrowserTransport::start(*m_bridge, m_assets));
    auto const port = m_transport->port();
    std::string const command = R"({"cmd":"get_platform","args":{}})";
    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(fmt::format("POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/json\r\n"
                                             "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
        port, secret_header(), command.size(), command)));
    // Ends only the sending direction: the transport reads an end of stream right after the
    // complete request, and must not take it for a client that no longer wants its answer.
    connection->shut_down_sending();
    auto reply = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply) << "no answer to a client that ended its side";
    EXPECT_TRUE(reply->ends_with(R"({"ok":true,"value":"linux"})")) << *reply;
}
