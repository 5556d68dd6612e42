/*
 * Sends hand-written HTTP requests over raw connections to a real server and checks the status,
 * the body and whether the connection lives on. The fixture starts a fresh server for each test,
 * with a small router and a guard that can refuse a request or lower its body limit. Both tests
 * walk a table of exchanges, opening a new connection for each case so that a closed one cannot
 * affect the next. The first table covers how heads are parsed; the second covers refusals that
 * must arrive while the announced body is still unsent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_server.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// How a request head is read as HTTP/1.1 says, and what is decided on it before any byte of the body.

namespace {

class RequestFramingTest : public ::testing::Test {
protected:
    // The routes report back what the server made of the head, so the tests can judge parsing from
    // the reply alone.
    void SetUp() override
    {
        net::HttpRouter router;
        // Answers the host the request was addressed to and what it asked for.
        router.add("GET", "/where", [](net::HttpRequest const& request) {
            std::string query;
            // Pairs are joined with nothing between them, which is enough for cases that carry one
            // pair: "?a=1" comes back as "a=1".
            for (auto const& [name, value] : request.query)
                query += name + "=" + value;
            // A missing Host shows as "-", and an empty query leaves the trailing space, so an
            // HTTP/1.0 request without Host answers "- /where ".
            return net::HttpResponse::text(200,
                fmt::format("{} {} {}", request.header("Host").value_or("-"), request.path, query));
        });
        router.add("POST", "/echo", [](net::HttpRequest const& request) { return net::HttpResponse::text(200, request.body); });
        router.add("PUT", "/echo", [](net::HttpRequest const& request) { return net::HttpResponse::text(200, request.body); });
        auto guard = [](net::HttpRequest const& request, net::BodyAllowance& body) -> std::optional<net::HttpResponse> {
            // No route is registered for this path, so a 403 can come only from the guard; were it
            // not asked, the answer would be 404.
            if (request.path == "/refused")
                return net::HttpResponse::text(403, "refused");
            // Only PUT gets the tiny limit. POST on the same path keeps the default, so the
            // chunked cases can echo the five bytes of "hello".
            if (request.path == "/echo" && request.method == "PUT")
                body.max_bytes = 4;
            return std::nullopt;
        };
        auto started = net::HttpServer::start({}, std::move(router), guard);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }

    void TearDown() override { server->stop(); }

    std::unique_ptr<net::HttpServer> server;
};

// One row of a table. The first test puts the whole request in `request`, the second only method
// and path, to which its loop adds the rest. An empty `body` means the reply's body is not
// compared.
struct Exchange {
    std::string name;
    std::string request;
    std::string status;
    std::string body {};
    bool closes { false };
};

}

TEST_F(RequestFramingTest, RequestHeadsAreReadAsHttpOneOneSays)
{
    std::string const port = std::to_string(server->port());
    std::vector<Exchange> const cases {
        { "a target in absolute form names the host", "GET http://127.0.0.1:" + port + "/where?a=1 HTTP/1.1\r\nHost: other.example\r\n\r\n",
            "200", "127.0.0.1:" + port + " /where a=1" },
        { "an absolute target without a path", "GET HTTP://127.0.0.1:" + port + "?a=2 HTTP/1.1\r\nHost: x\r\n\r\n", "404" },
        { "an absolute target with user information", "GET http://me@127.0.0.1/where HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "400", "", true },
        { "an HTTP/1.1 request without Host", "GET /where HTTP/1.1\r\n\r\n", "400", "", true },
        { "two Host lines", "GET /where HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", "400", "", true },
        { "an HTTP/1.0 request without Host", "GET /where HTTP/1.0\r\n\r\n", "200", "- /where ", true },
        { "empty lines before the request line", "\r\n\r\n\nGET /where HTTP/1.1\r\nHost: h\r\n\r\n", "200", "h /where " },
        { "a folded header line", "GET /where HTTP/1.1\r\nHost: h\r\nX-Key: k \r\n \r\n\r\n", "400", "", true },
        { "a folded line with text", "GET /where HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\tmore\r\n\r\n", "400", "", true },
        { "a coding before chunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "501", "", true },
        { "a coding and chunked on two lines",
            "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "501",
            "", true },
        { "chunked in an HTTP/1.0 request", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200",
            "hello", true },
        { "chunked alone", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200", "hello" },
    };
    for (auto const& test : cases) {
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection) << test.name;
        ASSERT_TRUE(connection->send(test.request)) << test.name;
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << test.name << ": no answer";
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + test.status)) << test.name << ": " << *reply;
        if (!test.body.empty()) {
            // The blank line that ends the head is part of the match, so the body must equal the
            // expected text and not merely end with it.
            EXPECT_TRUE(reply->ends_with("\r\n\r\n" + test.body)) << test.name << ": " << *reply;
        }
        if (test.closes) {
            EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE)) << test.name << ": the connection stayed open";
        } else {
            // An open connection is judged by the missing header, which needs no waiting to see
            // that nothing happens.
            EXPECT_EQ(reply->find("Connection: close"), std::string::npos) << test.name << ": " << *reply;
        }
    }
}

TEST_F(RequestFramingTest, ARefusedRequestIsAnsweredOnItsHeadWithoutItsBodyBeingAskedFor)
{
    // Each client announces a large body, asks whether to send it, and sends nothing: the answer must come
    // without it, and never a 100 Continue first.
    std::vector<Exchange> const cases {
        { "an unknown path", "POST /nowhere", "404" },
        { "a method the path does not take", "DELETE /echo", "405" },
        { "TRACE on a known path", "TRACE /echo", "405" },
        { "an unknown method on a known path", "BREW /echo", "405" },
        { "an unknown method on an unknown path", "BREW /pot", "501" },
        { "the guard", "POST /refused", "403" },
        { "the route's body limit", "PUT /echo", "413" },
    };
    for (auto const& test : cases) {
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection) << test.name;
        // The head is complete and announces 30 MiB (31457280 bytes), far above the 4 bytes the
        // guard allows PUT /echo.
        ASSERT_TRUE(connection->send(
            test.request + " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 31457280\r\n\r\n"))
            << test.name;
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << test.name << ": no answer before the body";
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + test.status)) << test.name << ": " << *reply;
        // The announced body may still follow, and its bytes could not be told from a next
        // request, so the connection cannot be reused.
        EXPECT_NE(reply->find("Connection: close"), std::string::npos) << test.name << ": " << *reply;
        if (test.status == "405") {
            EXPECT_NE(reply->find("Allow: "), std::string::npos) << test.name << ": " << *reply;
        }
    }
    // Without a body the connection stays for the next request.
    auto connection = RawConnection::open(server->port());
    // Both requests go out in one send, so the second is already on its way when the first is
    // refused. Replies come in request order, so the 405 is read first.
    ASSERT_TRUE(connection && connection->send("DELETE /echo HTTP/1.1\r\nHost: h\r\n\r\nGET /where HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto refused = connection->read_reply(EVENT_PATIENCE);
    auto next = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(refused && next);
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 405")) << *refused;
    // The line end is matched too, so a further method listed after PUT would fail.
    EXPECT_NE(refused->find("Allow: POST, PUT\r\n"), std::string::npos) << *refused;
    EXPECT_TRUE(next->starts_with("HTTP/1.1 200")) << *next;
}
