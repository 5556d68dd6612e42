#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/http_server.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"
#include "support/slow_clients.h"

using namespace zolta;
using namespace std::chrono_literals;

namespace {

// A request that must never run: it stands in the body of requests the server refuses, where a server that
// reads on would take it for the next request on the connection.
std::string const HIDDEN_REQUEST = "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string header_lines(int count)
{
    std::string lines;
    for (int index = 0; index < count; ++index)
        lines += fmt::format("X-{}: {}\r\n", index, index);
    return lines;
}

// The body size above which /limited refuses a request from its head, as the REST routes do.
constexpr std::size_t LIMITED_BODY_BYTES = 1024 * 1024;

class RequestLimitsTest : public ::testing::Test {
protected:
    void start(net::HttpServerOptions options = {})
    {
        net::HttpRouter router;
        router.add("GET", "/short", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "short"); });
        router.add("POST", "/echo", [](net::HttpRequest const& request) {
            return net::HttpResponse::text(200, std::to_string(request.body.size()));
        });
        router.add("POST", "/limited", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "taken"); });
        router.add("GET", "/count", [this](net::HttpRequest const&) {
            ++executed;
            return net::HttpResponse::text(200, "counted");
        });
        auto guard = [](net::HttpRequest const& request, net::BodyAllowance&) -> std::optional<net::HttpResponse> {
            auto length = request.header("Content-Length");
            std::size_t announced = 0;
            if (request.path == "/limited" && length)
                std::from_chars(length->data(), length->data() + length->size(), announced);
            if (announced > LIMITED_BODY_BYTES)
                return net::HttpResponse::text(413, "length limit exceeded");
            return std::nullopt;
        };
        auto started = net::HttpServer::start(std::move(options), std::move(router), guard);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }

    void TearDown() override
    {
        if (server)
            server->stop();
    }

    std::atomic<int> executed { 0 };
    std::unique_ptr<net::HttpServer> server;
};

}

TEST_F(RequestLimitsTest, RefusedRequestsAreAnsweredOnceAndTheirConnectionClosed)
{
    start();
    auto const with_hidden_body = [](std::string head) {
        return head + fmt::format("Content-Length: {}\r\n\r\n", HIDDEN_REQUEST.size()) + HIDDEN_REQUEST;
    };
    struct Case {
        std::string name;
        std::string request;
        std::string status;
    };
    std::vector<Case> const cases {
        { "an unsupported method on a known path", with_hidden_body("PROPFIND /short HTTP/1.1\r\nHost: 127.0.0.1\r\n"), "405" },
        { "TRACE on a known path", with_hidden_body("TRACE /short HTTP/1.1\r\nHost: 127.0.0.1\r\n"), "405" },
        { "an unknown method on an unknown path", with_hidden_body("BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\n"), "501" },
        { "a method the path does not take", with_hidden_body("PUT /short HTTP/1.1\r\nHost: 127.0.0.1\r\n"), "405" },
        { "an unknown path", with_hidden_body("POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n"), "404" },
        { "CONNECT", "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + HIDDEN_REQUEST, "501" },
        { "a 9,000-byte target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + HIDDEN_REQUEST,
            "414" },
        { "a length and a transfer coding",
            with_hidden_body("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"), "400" },
        { "a transfer coding and then a length",
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                + HIDDEN_REQUEST,
            "400" },
        { "two different lengths",
            with_hidden_body("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"), "400" },
        { "a transfer coding other than chunked",
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + HIDDEN_REQUEST, "501" },
        { "a malformed request line", "GET /short\r\nHost: 127.0.0.1\r\n\r\n" + HIDDEN_REQUEST, "400" },
        { "an unknown version", "GET /short HTTP/1.7\r\nHost: 127.0.0.1\r\n\r\n" + HIDDEN_REQUEST, "400" },
        { "a target that is no path", "GET short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + HIDDEN_REQUEST, "400" },
        { "101 header lines", "GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header_lines(100) + "\r\n" + HIDDEN_REQUEST,
            "431" },
    };
    for (auto const& test : cases) {
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection) << test.name;
        ASSERT_TRUE(connection->send(test.request)) << test.name;
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << test.name << ": no answer";
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + test.status)) << test.name << ": " << *reply;
        EXPECT_NE(reply->find("Connection: close"), std::string::npos) << test.name << ": " << *reply;
        EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE)) << test.name << ": the connection stayed open";
        EXPECT_EQ(connection->unread(), "") << test.name << ": a second answer followed";
    }
    EXPECT_EQ(executed, 0) << "a request hidden in a refused request's body was served";

    // The same server still serves well-formed requests (100 header lines are not too many), and the hidden
    // request itself is fine.
    auto connection = RawConnection::open(server->port());
    ASSERT_TRUE(connection && connection->send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header_lines(99) + "\r\n"));
    auto full = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->starts_with("HTTP/1.1 200")) << *full;
    ASSERT_TRUE(connection->send(HIDDEN_REQUEST));
    auto reply = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
    EXPECT_EQ(executed, 1);
}

TEST_F(RequestLimitsTest, AnEndlessHeadIsRefusedWithoutGrowingTheProcess)
{
    start();
    auto connection = RawConnection::open(server->port());
    ASSERT_TRUE(connection);
    auto const resident_before = resident_bytes();

    // 300 MB of header lines, written while the answer is read; the block is sent again and again, so this
    // process holds one megabyte of it, not the whole.
    std::string block;
    while (block.size() < 1024 * 1024)
        block += "X-Filler: " + std::string(1000, 'a') + "\r\n";
    std::atomic<bool> answered { false };
    std::size_t sent = 0;
    std::jthread sender([&] {
        if (!connection->send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
            return;
        while (sent < 300 * 1024 * 1024 && !answered) {
            if (!connection->send(block))
                return;
            sent += block.size();
        }
    });
    auto reply = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
    answered = true;
    sender.join();
    ASSERT_TRUE(reply) << "no answer after " << sent << " bytes of head";
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 431")) << *reply;
    EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE));
    auto const growth = static_cast<std::int64_t>(resident_bytes()) - static_cast<std::int64_t>(resident_before);
    EXPECT_LT(growth, 64 * 1024 * 1024) << "the head was stored";
}

TEST_F(RequestLimitsTest, EveryOversizedBodyInARowGetsItsRefusalRead)
{
    start({ .max_body_bytes = 4 * LIMITED_BODY_BYTES });
    // Each client writes its whole body before it reads: the refusal comes before the body is read, and the
    // server reads and drops the body after it, so the client finds the refusal instead of a reset.
    std::string const body(2 * LIMITED_BODY_BYTES, 'b');
    for (int round = 0; round < 30; ++round) {
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(fmt::format("POST /limited HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                        body.size())
            + body))
            << "round " << round;
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << "round " << round << ": no answer";
        ASSERT_TRUE(reply->starts_with("HTTP/1.1 413")) << "round " << round << ": " << *reply;
    }

    // Above the server's own ceiling, a chunked body (no length announced) is refused as it is read.
    auto chunked = RawConnection::open(server->port());
    ASSERT_TRUE(chunked);
    std::string const piece(LIMITED_BODY_BYTES, 'c');
    std::string request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int count = 0; count < 5; ++count)
        request += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    // The refusal is what counts, and it is read while the body still goes out, as a client that reads while it
    // sends does: one that read only after sending all of it could be slower than the server's lingering after
    // the refusal (a loaded machine), and a reset of the connection may take the unread refusal with it.
    std::atomic<bool> answered { false };
    std::jthread sender([&, framed = request + "0\r\n\r\n"] {
        constexpr std::size_t STEP = 64 * 1024;
        for (std::string_view rest = framed; !rest.empty() && !answered; rest.remove_prefix(std::min(STEP, rest.size()))) {
            if (!chunked->send(rest.substr(0, STEP)))
                return;
        }
    });
    auto reply = chunked->read_reply(EVENT_PATIENCE);
    answered = true;
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 413")) << *reply;
    EXPECT_TRUE(chunked->closed_by_server(EVENT_PATIENCE));

    // Within the ceiling the body arrives whole, and a client that asks first is told to go on.
    auto asking = RawConnection::open(server->port());
    ASSERT_TRUE(asking);
    ASSERT_TRUE(asking->send(fmt::format(
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n", piece.size())));
    auto go_on = asking->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(*go_on, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(asking->send(piece));
    auto echoed = asking->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->ends_with("\r\n\r\n" + std::to_string(piece.size()))) << *echoed;
}

TEST_F(RequestLimitsTest, ANewConnectionWaitsForItsFirstRequestLongerThanAKeptAliveOneForItsNext)
{
    start({ .keep_alive = 300ms, .first_request_wait = scaled(5s) });
    // A client that sends its first request well after the keep-alive time, as one on a machine that stalls for
    // seconds does, is answered: closed unanswered, it could not tell whether its request was taken.
    auto late = RawConnection::open(server->port());
    ASSERT_TRUE(late);
    // Nothing is waited on here but the time itself.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(late->send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto reply = late->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply) << "the new connection was closed before its first request";
    EXPECT_TRUE(reply->ends_with("short")) << *reply;
    // Once answered, it waits for its next request only as long as a kept-alive connection does.
    auto const answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(late->closed_by_server(EVENT_PATIENCE));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, scaled(4s));
    // A connection that never asks anything is closed once its wait is over.
    auto silent = RawConnection::open(server->port());
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->closed_by_server(EVENT_PATIENCE));
}

TEST_F(RequestLimitsTest, HeadsThatTakeTooLongAndIdleConnectionsAreClosed)
{
    start({ .keep_alive = 1s, .head_deadline = 300ms });
    // A head that never ends is answered 408 once its deadline passes, although it keeps arriving.
    auto slow = RawConnection::open(server->port());
    ASSERT_TRUE(slow && slow->send("GET /short HTTP/1.1\r\n"));
    std::optional<std::string> reply;
    for (auto const began = std::chrono::steady_clock::now(); !reply && std::chrono::steady_clock::now() - began < EVENT_PATIENCE;) {
        (void)slow->send("X-Slow: 1\r\n");
        reply = slow->read_until("\r\n\r\n", 100ms);
    }
    ASSERT_TRUE(reply) << "the slow head was never refused";
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 408")) << *reply;

    // A kept-alive connection with nothing more to ask is closed after its idle time, which begins once its
    // answer has gone out: counted here from before the request, it is never cut short by this side's pauses.
    auto idle = RawConnection::open(server->port());
    ASSERT_TRUE(idle);
    auto const began = std::chrono::steady_clock::now();
    ASSERT_TRUE(idle->send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(idle->read_reply(EVENT_PATIENCE));
    EXPECT_TRUE(idle->closed_by_server(EVENT_PATIENCE));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);
}
