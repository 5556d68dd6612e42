#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "net/http_server.h"
#include "support/held_requests.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// What a server does when clients try to take all it has: descriptors, connections, body memory, time.

namespace {

// Every descriptor the process may still open, taken, then handed back a few at a time. The soft limit is lowered
// meanwhile, so that only a few hundred are taken.
class DescriptorHog {
public:
    DescriptorHog()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        std::size_t open = 0;
        for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++open;
        }
        rlimit lowered = m_saved;
        lowered.rlim_cur = open + 200;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        take_all();
    }

    void take_all()
    {
        while (true) {
            int const descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                break;
            m_taken.emplace_back(descriptor);
        }
    }

    ~DescriptorHog()
    {
        m_taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    DescriptorHog(DescriptorHog const&) = delete;
    DescriptorHog& operator=(DescriptorHog const&) = delete;

    bool took_all() const { return !m_taken.empty() && ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0; }

    void give_back(std::size_t count)
    {
        for (std::size_t index = 0; index < count && !m_taken.empty(); ++index)
            m_taken.pop_back();
    }

private:
    rlimit m_saved {};
    std::vector<UniqueFd> m_taken;
};

std::string request_for(std::string const& path, std::string const& extra_headers = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

std::string post_head(std::string const& path, std::size_t length, std::string const& extra_headers = "")
{
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n{}\r\n", path, length, extra_headers);
}

net::HttpRouter test_router(std::shared_ptr<HeldRequests> const& held)
{
    net::HttpRouter router;
    router.add("GET", "/short", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "short"); });
    router.add("GET", "/held", [held](net::HttpRequest const& request) { return held->hold(request, net::HttpResponse::text(200, "held")); });
    router.add("POST", "/echo", [](net::HttpRequest const& request) { return net::HttpResponse::text(200, std::to_string(request.body.size())); });
    return router;
}

// A request on a fresh connection, answered within the time a prompt answer takes.
bool answered_promptly(std::uint16_t port, std::string const& path = "/short")
{
    auto connection = RawConnection::open(port);
    if (!connection || !connection->send(request_for(path, "Connection: close\r\n")))
        return false;
    auto reply = connection->read_reply(std::chrono::milliseconds(static_cast<long>(PROMPT_ANSWER_MS)));
    return reply && reply->starts_with("HTTP/1.1 200");
}

}

TEST(ServerExhaustion, EveryEventLoopServesItsFirstConnectionWhenNoDescriptorIsLeft)
{
    auto held = std::make_shared<HeldRequests>();
    auto server = net::HttpServer::start({ .io_threads = 4 }, test_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();
    std::vector<RawConnection> connections;
    {
        DescriptorHog hog;
        ASSERT_TRUE(hog.took_all());
        // Connections are dealt to the loops in turn: each of these is the first of its loop. Each finds too few
        // descriptors for a loop to build its machinery then: its own socket here, the server's side of it, and
        // two that the sanitizers' own checks take for a moment.
        for (int loop = 0; loop < 4; ++loop) {
            hog.give_back(4);
            auto connection = RawConnection::open(port);
            ASSERT_TRUE(connection) << "loop " << loop;
            ASSERT_TRUE(connection->send(request_for("/short")));
            auto reply = connection->read_reply(EVENT_PATIENCE);
            ASSERT_TRUE(reply) << "loop " << loop << " served nothing";
            EXPECT_TRUE(reply->ends_with("short")) << *reply;
            connections.push_back(std::move(*connection));
        }
        // None left for the server's side of the next one: the server gives up idle connections for it.
        hog.take_all();
        hog.give_back(1);
        auto waiting = RawConnection::open(port);
        ASSERT_TRUE(waiting && waiting->send(request_for("/short")));
        auto reply = waiting->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << "the server stopped accepting";
        EXPECT_TRUE(reply->ends_with("short")) << *reply;
        EXPECT_TRUE(connections.front().closed_by_server(scaled(5s))) << "no idle connection was given up";
    }
    EXPECT_TRUE(answered_promptly(port));
    (*server)->stop();
}

TEST(ServerExhaustion, AFullServerMakesRoomForANewClientFromConnectionsThatCanWait)
{
    auto held = std::make_shared<HeldRequests>();
    // Only making room may close a connection here: the body's rate, the head's deadline and the idle time are
    // far longer than the test, however slowly it goes. One event loop serves them all, in the order things
    // happen: a connection whose answer the client has read is idle to the server before the next client is
    // accepted, however long a loop of several might have waited to notice it.
    auto server = net::HttpServer::start(
        { .max_connections = 3, .body_grace = 10min, .keep_alive = 10min, .head_deadline = 10min, .io_threads = 1 },
        test_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();

    // Oldest first: a body on its way, an idle kept-alive connection, a head that never ends.
    auto body = RawConnection::open(port);
    ASSERT_TRUE(body && body->send(post_head("/echo", 10, "Expect: 100-continue\r\n")));
    ASSERT_TRUE(body->read_until("100 Continue\r\n\r\n", EVENT_PATIENCE));
    ASSERT_TRUE(body->send("12345"));
    auto idle = RawConnection::open(port);
    ASSERT_TRUE(idle && idle->send(request_for("/short")));
    ASSERT_TRUE(idle->read_reply(EVENT_PATIENCE));
    auto head = RawConnection::open(port);
    ASSERT_TRUE(head && head->send("GET /short HTTP/1.1\r\n"));

    // Each new client is served, in place of an unfinished head first however new, then of the oldest idle
    // connection; a body on its way goes last.
    auto first = RawConnection::open(port);
    ASSERT_TRUE(first && first->send(request_for("/short")));
    ASSERT_TRUE(first->read_reply(EVENT_PATIENCE)) << "the new client was not served";
    EXPECT_TRUE(head->closed_by_server(EVENT_PATIENCE)) << "the unfinished head was kept";
    auto second = RawConnection::open(port);
    ASSERT_TRUE(second && second->send(request_for("/short")));
    ASSERT_TRUE(second->read_reply(EVENT_PATIENCE)) << "the new client was not served";
    EXPECT_TRUE(idle->closed_by_server(EVENT_PATIENCE)) << "the oldest idle connection was kept";
    auto third = RawConnection::open(port);
    ASSERT_TRUE(third && third->send(request_for("/short")));
    ASSERT_TRUE(third->read_reply(EVENT_PATIENCE)) << "the new client was not served";
    EXPECT_TRUE(first->closed_by_server(EVENT_PATIENCE)) << "the oldest idle connection was kept";
    ASSERT_TRUE(body->send("67890"));
    auto echoed = body->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(echoed) << "the body on its way was given up before idle connections";
    EXPECT_TRUE(echoed->ends_with("\r\n\r\n10")) << *echoed;
    (*server)->stop();
}

TEST(ServerExhaustion, AServerWhoseConnectionsAreAllBusyClosesANewOneAtOnce)
{
    auto held = std::make_shared<HeldRequests>();
    auto server = net::HttpServer::start({ .max_connections = 2 }, test_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();
    std::vector<RawConnection> busy;
    for (int index = 0; index < 2; ++index) {
        auto connection = RawConnection::open(port);
        ASSERT_TRUE(connection && connection->send(request_for("/held")));
        busy.push_back(std::move(*connection));
    }
    ASSERT_TRUE(held->wait_for_entered(2));
    auto turned_away = RawConnection::open(port);
    ASSERT_TRUE(turned_away && turned_away->send(request_for("/short")));
    EXPECT_TRUE(turned_away->closed_by_server(scaled(5s)));
    EXPECT_EQ(turned_away->unread(), "");
    // The requests in progress were not given up for it.
    held->release();
    for (auto& connection : busy) {
        auto reply = connection.read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ends_with("held")) << *reply;
    }
    EXPECT_TRUE(answered_promptly(port));
    (*server)->stop();
}

TEST(ServerExhaustion, ABodyThatTricklesEndsWithATimeout)
{
    auto held = std::make_shared<HeldRequests>();
    // The least rate and the grace scaled down: a byte every 100 ms is far below a kilobyte a second.
    auto server = net::HttpServer::start({ .min_body_bytes_per_second = 1024, .body_grace = 500ms }, test_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();
    struct Case {
        std::string name;
        std::string head;
        std::string drop;
    };
    std::vector<Case> const cases {
        { "a length", post_head("/echo", 100), "x" },
        { "chunks", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n" },
        // Two seconds' worth at once, then the drip: cut once the average falls below the rate, long before
        // the body's length at that rate (100 s) or the idle limit.
        { "a burst, then a drip", post_head("/echo", 100 * 1024) + std::string(2048, 'b'), "x" },
    };
    for (auto const& test : cases) {
        auto connection = RawConnection::open(port);
        ASSERT_TRUE(connection && connection->send(test.head)) << test.name;
        std::optional<std::string> reply;
        auto const began = std::chrono::steady_clock::now();
        while (!reply && std::chrono::steady_clock::now() - began < EVENT_PATIENCE) {
            (void)connection->send(test.drop);
            reply = connection->read_until("\r\n\r\n", 100ms);
        }
        ASSERT_TRUE(reply) << test.name << ": the trickle was never cut";
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 408")) << test.name << ": " << *reply;
        // Cut by its rate within seconds, not by the idle limit (30 s).
        EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(15s)) << test.name;
    }
    // A body that comes at a fair pace is read whole, however long it takes beyond the grace.
    auto steady = RawConnection::open(port);
    ASSERT_TRUE(steady && steady->send(post_head("/echo", 16 * 1024)));
    for (int piece = 0; piece < 8; ++piece) {
        ASSERT_TRUE(steady->send(std::string(2048, 'b')));
        std::this_thread::sleep_for(150ms);
    }
    auto reply = steady->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("\r\n\r\n16384")) << *reply;
    (*server)->stop();
}
