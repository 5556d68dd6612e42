/*
 * Runs a real HTTP server on a loopback port and checks how it treats connections: reuse,
 * refusals, slow handlers, clients that leave, the two ways to stop, a dead listener and the
 * binding of its port. Most tests use a fixture whose start() builds the routes, with one handler
 * that blocks on a shared gate until the test opens it. That lets a test hold requests in progress
 * for as long as it needs and look at the server meanwhile. Raw connections are used where the
 * bytes or the closing of the socket matter, the HTTP client where only the answer does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/http_server.h"
#include "support/held_requests.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

namespace {

// Handlers that wait until the test lets them go, counting how many are waiting.
class Gate {
public:
    // Called on a handler's thread. Once the gate is open it stays open, so a later call passes
    // straight through.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        // wait_for_waiting() sleeps on the same condition variable as the handlers, so all are
        // woken: a single wake-up could go to another handler and be lost. The test sees the new
        // count once the wait below releases the mutex.
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        --m_waiting;
    }

    // Returns false if the count is not reached within EVENT_PATIENCE. Handlers leave the count
    // only after open(), so reaching 40 means that 40 of them are blocked at the same moment.
    bool wait_for_waiting(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_waiting >= count; });
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_waiting { 0 };
    bool m_open { false };
};

// Each test calls start() itself, since the options and the guard differ from test to test.
class HttpServerTest : public ::testing::Test {
protected:
    void start(net::HttpServerOptions options = {}, net::HttpGuard guard = {})
    {
        net::HttpRouter router;
        router.add("GET", "/short", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "short"); });
        // The handler keeps its own reference to the gate that is current when start() runs. A
        // test that wants a new gate has to assign it before start(), or handler and test would
        // use different ones.
        router.add("GET", "/long", [gate = gate](net::HttpRequest const&) {
            gate->wait();
            return net::HttpResponse::text(200, "long");
        });
        router.add("POST", "/short", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "short"); });
        auto started = net::HttpServer::start(std::move(options), std::move(router), std::move(guard));
        ASSERT_TRUE(started) << started.error();
        // Set only after a successful start, so server stays null otherwise; TearDown checks for
        // that.
        server = std::move(*started);
    }

    void TearDown() override
    {
        // A test that ended early may have left handlers waiting. They are let go before the stop,
        // because a draining stop waits for requests in progress.
        gate->open();
        if (server)
            server->stop();
    }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }

    HttpResult<HttpResponse> get(std::string const& path, std::chrono::milliseconds timeout = EVENT_PATIENCE) const
    {
        HttpRequest request;
        request.url = url(path);
        request.timeout = timeout;
        return http_send(request);
    }

    static std::string request_line(std::string const& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::unique_ptr<net::HttpServer> server;
};

TEST_F(HttpServerTest, OneConnectionCarriesManyRequests)
{
    start();
    auto connection = RawConnection::open(server->port());
    ASSERT_TRUE(connection);
    for (int count = 1; count <= 150; ++count) {
        ASSERT_TRUE(connection->send(request_line("/short")));
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << "request " << count << " got no reply on the kept-alive connection";
        ASSERT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
        ASSERT_EQ(reply->find("Connection: close"), std::string::npos) << "closed after request " << count;
    }
    // Two requests sent at once are both answered, in order.
    ASSERT_TRUE(connection->send(request_line("/short") + request_line("/missing")));
    // Each read takes one reply and leaves the next for the following call. The paths differ so
    // that the order shows: 200 for the known route, then 404 for the one that was never added.
    auto first = connection->read_reply(EVENT_PATIENCE);
    auto second = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with("HTTP/1.1 200")) << *first;
    EXPECT_TRUE(second->starts_with("HTTP/1.1 404")) << *second;
}

TEST_F(HttpServerTest, ARefusalBeforeTheBodyClosesTheConnectionInsteadOfReadingTheBodyAsARequest)
{
    // The guard answers before a body is read; what the client sent after the head must never be served.
    start({}, [](net::HttpRequest const& request, net::BodyAllowance&) -> std::optional<net::HttpResponse> {
        if (request.path == "/refused")
            return net::HttpResponse::text(403, "refused");
        // No response from the guard lets the request go on to its route, which is how the
        // follow-up to /short gets its 200.
        return std::nullopt;
    });
    // A complete request in its own right, so a server that went on parsing after the refusal
    // would answer it with 200. It is 40 bytes long, which gives a Content-Length of 40 in the
    // first case and a chunk size of 28 in hexadecimal in the second.
    std::string const smuggled = "GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        // True where the head announces a body that the refusal leaves unread. A length of zero
        // announces nothing to skip, so that connection can be kept.
        bool closes;
    };
    std::vector<Case> const cases {
        { "a length", "POST /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(smuggled.size())
                + "\r\n\r\n" + smuggled,
            true },
        { "a chunked body", "POST /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled),
            true },
        { "no body", "GET /refused HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false },
        { "a zero length", "POST /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", false },
    };
    for (auto const& test : cases) {
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection) << test.name;
        ASSERT_TRUE(connection->send(test.request)) << test.name;
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << test.name;
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 403")) << test.name << ": " << *reply;
        if (test.closes) {
            EXPECT_NE(reply->find("Connection: close"), std::string::npos) << test.name << ": " << *reply;
            EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE)) << test.name << ": the body was read as a request";
        } else {
            // A refusal without a body keeps the connection for the next request.
            ASSERT_TRUE(connection->send(request_line("/short"))) << test.name;
            auto next = connection->read_reply(EVENT_PATIENCE);
            ASSERT_TRUE(next) << test.name;
            EXPECT_TRUE(next->starts_with("HTTP/1.1 200")) << test.name << ": " << *next;
        }
    }
}

TEST_F(HttpServerTest, LongRequestsStarveNoShortOne)
{
    start();
    constexpr std::size_t LONG_REQUESTS = 40;
    std::vector<std::future<HttpResult<HttpResponse>>> long_replies;
    // The async policy starts each request on a thread of its own. Under the default policy a call
    // could be deferred until its get(), and the count awaited below might never be reached.
    for (std::size_t index = 0; index < LONG_REQUESTS; ++index)
        long_replies.push_back(std::async(std::launch::async, [this] { return get("/long"); }));
    ASSERT_TRUE(gate->wait_for_waiting(LONG_REQUESTS));

    // Every long handler is still waiting, and short requests (on new connections) are answered.
    for (int count = 0; count < 5; ++count) {
        auto reply = get("/short");
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body, "short");
    }
    gate->open();
    for (auto& reply : long_replies) {
        auto answered = reply.get();
        ASSERT_TRUE(answered) << answered.error().message;
        EXPECT_EQ(answered->body, "long");
    }
}

TEST(HttpServerClient, AHandlerLearnsAtOnceThatItsClientLeft)
{
    std::promise<void> started;
    // The handler records the time itself, so a delay in waking the test thread does not count
    // against the server.
    std::promise<std::chrono::steady_clock::time_point> noticed;
    net::HttpRouter router;
    router.add("GET", "/wait", [&](net::HttpRequest const& request) {
        started.set_value();
        std::mutex mutex;
        // The wait that takes a stop token exists only on condition_variable_any. The mutex guards
        // no data; the wait merely needs a lock.
        std::condition_variable_any changed;
        std::unique_lock lock(mutex);
        // Only the client's leaving ends this wait.
        changed.wait(lock, request.client_gone, [] { return false; });
        noticed.set_value(std::chrono::steady_clock::now());
        return net::HttpResponse::text(200, "waited");
    });
    auto server = net::HttpServer::start({}, std::move(router));
    ASSERT_TRUE(server) << server.error();
    auto connection = RawConnection::open((*server)->port());
    ASSERT_TRUE(connection && connection->send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(started.get_future().wait_for(EVENT_PATIENCE), std::future_status::ready);
    // Taken before the abort, so the measured span covers the abort as well.
    auto const left = std::chrono::steady_clock::now();
    connection->abort();
    auto noticed_at = noticed.get_future();
    ASSERT_EQ(noticed_at.wait_for(EVENT_PATIENCE), std::future_status::ready) << "the handler waited on for a client that had left";
    EXPECT_LT(noticed_at.get() - left, GONE_WITHIN);
}

TEST_F(HttpServerTest, StopDoesNotWaitForIdleKeptAliveConnections)
{
    // An idle timeout far longer than any stop may take.
    start({ .keep_alive = scaled(60s) });
    auto connection = RawConnection::open(server->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(request_line("/short")));
    ASSERT_TRUE(connection->read_reply(EVENT_PATIENCE));

    auto const began = std::chrono::steady_clock::now();
    server->stop(net::HttpStopMode::Drain);
    // A third of the idle timeout: a stop that waited for the connection to expire would take
    // about scaled(60s) and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(20s));
    // Closed by the stop, not by the idle timeout.
    EXPECT_TRUE(connection->closed_by_server(scaled(5s)));
}

TEST_F(HttpServerTest, DrainAnswersTheRequestsInProgressAndAbortCutsThem)
{
    for (auto mode : { net::HttpStopMode::Drain, net::HttpStopMode::Abort }) {
        // The gate of the pass before is already open and would let /long through at once, so each
        // pass needs a closed one, in place before start().
        gate = std::make_shared<Gate>();
        start();
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(request_line("/long")));
        ASSERT_TRUE(gate->wait_for_waiting(1));

        // On another thread because a draining stop returns only after the gate opens, and it is
        // this thread that opens it.
        auto stopped = std::async(std::launch::async, [&] { server->stop(mode); });
        if (mode == net::HttpStopMode::Drain) {
            // The stop waits for the request in progress, which is then answered.
            EXPECT_EQ(stopped.wait_for(scaled(300ms)), std::future_status::timeout);
            gate->open();
            auto reply = connection->read_reply(EVENT_PATIENCE);
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
        } else {
            // The connection is cut at once, while its handler still waits.
            EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE));
            gate->open();
        }
        ASSERT_EQ(stopped.wait_for(EVENT_PATIENCE), std::future_status::ready);
        // Each pass ends with no server, so the next starts afresh and TearDown finds nothing to
        // stop after the last.
        server.reset();
    }
}

TEST_F(HttpServerTest, AListenerThatDiesIsReported)
{
    std::promise<std::string> failure;
    // A promise accepts one value and throws on a second, so the callback may be called only once.
    start({ .on_listener_failed = [&failure](std::string const& reason) { failure.set_value(reason); } });
    ASSERT_TRUE(get("/short"));

    // The server runs in this process, so its listening socket can be found among the test's own
    // descriptors. shutdown() ends the listening but leaves the descriptor open, still the
    // server's to close.
    int const listener = listening_socket_on(server->port());
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);
    auto reported = failure.get_future();
    ASSERT_EQ(reported.wait_for(EVENT_PATIENCE), std::future_status::ready) << "the dead listener was not reported";
    EXPECT_NE(reported.get().find("accepting connections failed"), std::string::npos);
}

TEST_F(HttpServerTest, AStopIsNotReportedAsAFailure)
{
    bool reported = false;
    start({ .on_listener_failed = [&reported](std::string const&) { reported = true; } });
    // The fixture keeps the server, so TearDown calls stop() on it a second time.
    server->stop();
    EXPECT_FALSE(reported);
}

}

namespace {

TEST(HttpServerBind, TheCallerLearnsThePortBeforeTheFirstConnectionIsServed)
{
    // A client connects while the server reports its port; its request must find the caller ready.
    std::atomic<std::uint16_t> known_port { 0 };
    // Declared outside the callback so that the connection stays open until its reply is read
    // below.
    std::optional<RawConnection> early;
    net::HttpRouter router;
    router.add("GET", "/port", [&known_port](net::HttpRequest const&) {
        return net::HttpResponse::text(200, std::to_string(known_port.load()));
    });
    auto server = net::HttpServer::start({ .on_bound = [&](std::uint16_t port) {
        early = RawConnection::open(port);
        if (early)
            early->send("GET /port HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Served now, the request would find no port yet.
        std::this_thread::sleep_for(100ms);
        // A request handled before this store would be answered with the initial 0.
        known_port = port;
    } },
        router);
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(early);
    auto reply = early->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    // The blank line that ends the headers is part of the match, so the body has to be the port
    // and nothing else.
    EXPECT_TRUE(reply->ends_with("\r\n\r\n" + std::to_string((*server)->port()))) << *reply;
}

TEST(HttpServerBind, ASecondServerCannotTakeAPortInUse)
{
    net::HttpRouter router;
    // Stays alive to the end of the test, so the port is still held when the second server asks
    // for it.
    auto first = net::HttpServer::start({}, router);
    ASSERT_TRUE(first) << first.error();
    // Two servers sharing one port would split its clients between them without a word.
    auto second = net::HttpServer::start({ .port = (*first)->port() }, router);
    EXPECT_FALSE(second);
}

}
