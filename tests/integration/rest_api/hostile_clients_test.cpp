/*
 * Sends hand-written request bytes to the REST server over raw connections and checks the first
 * reply, so that requests an HTTP client library would not build can be tried. SetUp() sets the
 * key K, starts the server and notes its port; the tests then build heads around host_line() and
 * mostly go through exchange(), which opens a connection for one request. The load test keeps its
 * connections open instead, because it sends the bodies only after the refusals have come. Reply
 * texts are compared by their start, their end or a header line within them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rest_api/route_table.h"
#include "rest_server_fixture.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"

using namespace zolta;
using namespace std::chrono_literals;

// The REST server against clients that send what they should not: bodies it will refuse, heads HTTP/1.1 does
// not allow, or an end of input right after their request.

namespace {

class HostileClientsTest : public RestServerFixture {
protected:
    // The base SetUp() asserts too, but a failed ASSERT only leaves the function it stands in, so
    // the failure has to be asked for here before state is used. The key is set before the server
    // starts, so the first request already needs it.
    void SetUp() override
    {
        RestServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(state->api_key().set(std::string("K")));
        start_server();
        ASSERT_TRUE(api->is_running());
        // The system chose the port, so it can be read only after the server is known to be
        // running; an empty listening_port() must not be dereferenced.
        port = *api->listening_port();
    }

    // Carries the port because the server refuses a loopback Host without it. The line brings its
    // own CRLF, so a caller that adds nothing else ends the head with just one more.
    std::string host_line() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port); }

    // One exchange on a fresh connection: the answer, or nothing when none came.
    std::optional<std::string> exchange(std::string const& request, bool end_input = false) const
    {
        // The connection lives only for this call and closes on return. A failed open, a failed
        // send and a missing reply all come back as nullopt, so callers cannot tell them apart.
        auto connection = RawConnection::open(port);
        if (!connection || !connection->send(request))
            return std::nullopt;
        // Ends only the sending direction; the receiving one stays open, and the reply is read
        // through it.
        if (end_input)
            connection->shut_down_sending();
        return connection->read_reply(10s);
    }

    std::uint16_t port { 0 };
};

// Large enough to show in the process's memory: 20 clients at 30 MiB make 600 MiB, far past the 64
// MiB of growth the test allows.
constexpr std::size_t THIRTY_MIB = 30 * 1024 * 1024;

}

TEST_F(HostileClientsTest, EveryRefusalComesOnTheHeadWithoutAskingForTheBody)
{
    // Each client announces a large body, offers to wait for a 100 Continue, and sends nothing more.
    struct Case {
        char const* name;
        std::string head;
        std::string status_line;
        // Compared together with the blank line before it, as the end of the reply. An empty
        // string therefore demands that nothing follows the head.
        std::string body;
    };
    std::string const multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
    // The cases also fix the order of the checks. Without a key the large body gives 401 and not
    // 413, so the key comes before the size; the same upload head changes from 400 to 403 when a
    // foreign Origin is added, so the origin comes before the form is read.
    std::vector<Case> const cases = {
        { "an unknown path", "POST /nope HTTP/1.1\r\n", "HTTP/1.1 404", "" },
        { "a keyed path without the key", "POST /api/v1/flows HTTP/1.1\r\n", "HTTP/1.1 401",
            R"({"error":"Invalid or missing X-API-Key header"})" },
        { "a method the path does not take", "DELETE /api/v1/flows HTTP/1.1\r\nx-api-key: K\r\n", "HTTP/1.1 405", "" },
        { "TRACE on a known path", "TRACE /api/v1/flows HTTP/1.1\r\nx-api-key: K\r\n", "HTTP/1.1 405", "" },
        { "an unknown method on a known path", "FETCH /api/v1/flows HTTP/1.1\r\nx-api-key: K\r\n", "HTTP/1.1 405", "" },
        { "a JSON body past its limit", "POST /api/v1/flows HTTP/1.1\r\nx-api-key: K\r\n", "HTTP/1.1 413", "Failed to buffer the request body: length limit exceeded" },
        { "an upload past its ceiling", "POST /upload HTTP/1.1\r\nx-api-key: K\r\n" + multipart, "HTTP/1.1 400",
            R"({"error":"Failed to read file: Error parsing `multipart/form-data` request"})" },
        { "an upload past its ceiling from a foreign page",
            "POST /upload HTTP/1.1\r\nx-api-key: K\r\nOrigin: https://evil.example\r\n" + multipart, "HTTP/1.1 403",
            R"({"error":"Cross-origin access denied"})" },
        { "an upload past its ceiling that is no form", "POST /upload HTTP/1.1\r\nx-api-key: K\r\n", "HTTP/1.1 400",
            "Invalid `boundary` for `multipart/form-data` request" },
    };
    for (auto const& entry : cases) {
        // Each head ends in CRLF, so the Host line and the two body headers can follow directly.
        // One byte past the ceiling is announced, the smallest length above it, and none of it is
        // sent: a server that waited for the body would give no reply within the ten seconds.
        auto reply = exchange(entry.head + host_line()
            + fmt::format("Expect: 100-continue\r\nContent-Length: {}\r\n\r\n", rest_api::SERVER_BODY_CEILING + 1));
        // Fatal, because the checks below dereference the reply.
        ASSERT_TRUE(reply) << entry.name << ": no answer without the body";
        EXPECT_TRUE(reply->starts_with(entry.status_line)) << entry.name << ": " << *reply;
        EXPECT_TRUE(reply->ends_with("\r\n\r\n" + entry.body)) << entry.name << ": " << *reply;
        // The announced body never comes, so the connection cannot carry another request; the
        // reply has to say that it ends here.
        EXPECT_NE(reply->find("Connection: close"), std::string::npos) << entry.name << ": " << *reply;
        if (entry.status_line == "HTTP/1.1 405") {
            EXPECT_NE(reply->find("Allow: GET, POST, HEAD\r\n"), std::string::npos) << entry.name << ": " << *reply;
        }
    }
}

TEST_F(HostileClientsTest, LargeBodiesSentToUnknownPathsAreNotKept)
{
    constexpr int CLIENTS = 20;
    std::vector<RawConnection> clients;
    // Built before the memory is first measured, so that its own 30 MiB do not count as growth.
    // The senders share this one string by reference.
    std::string const body(THIRTY_MIB, 'b');
    auto const resident_before = resident_bytes();
    for (int index = 0; index < CLIENTS; ++index) {
        auto connection = RawConnection::open(port);
        ASSERT_TRUE(connection);
        // Half to a path no route has, half to a known path under a method it does not take.
        std::string const line = index % 2 == 0 ? "POST /nope" : "PUT /api/v1/health";
        // Only the head goes out here. The refusal has to arrive while all 30 MiB are still
        // unsent.
        ASSERT_TRUE(connection->send(line + " HTTP/1.1\r\n" + host_line() + fmt::format("Content-Length: {}\r\n\r\n", THIRTY_MIB)));
        auto reply = connection->read_reply(10s);
        ASSERT_TRUE(reply) << "client " << index << ": no answer before the body";
        EXPECT_TRUE(reply->starts_with(index % 2 == 0 ? "HTTP/1.1 404" : "HTTP/1.1 405")) << *reply;
        // Kept open for the second half of the test. The senders take references to the elements,
        // so the vector must be full before the first of them starts; a later push_back could move
        // the connections.
        clients.push_back(std::move(*connection));
    }
    // The bodies come all the same, at once; the server drops what it reads of them.
    std::vector<std::jthread> senders;
    // The result of send() is dropped on purpose: the server has already answered, and whether it
    // takes the whole body is not what is tested.
    for (auto& client : clients)
        senders.emplace_back([&client, &body] { (void)client.send(body); });
    // Destroying a jthread joins it, so this line waits for every sender. Without it the memory
    // would be measured while bodies are still on their way.
    senders.clear();
    // Server and test share one process, so this covers both. The subtraction is signed because
    // memory may also shrink, which would wrap around in an unsigned type.
    auto const growth = static_cast<std::int64_t>(resident_bytes()) - static_cast<std::int64_t>(resident_before);
    // Even if only one of the two kinds of refusal kept its bodies, 10 times 30 MiB would be 300
    // MiB, still well past the limit.
    EXPECT_LT(growth, 64 * 1024 * 1024) << "the server kept what it was sent";
}

TEST_F(HostileClientsTest, RequestHeadsFollowHttpOneOne)
{
    auto const own = fmt::format("127.0.0.1:{}", port);
    struct Case {
        char const* name;
        std::string request;
        std::string status_line;
    };
    // The plain key case is the counterpart to the folded ones: same path, same key, but on one
    // line, and it gives 200. In the last case the chunked body is complete, so the 501 comes from
    // the gzip coding and not from missing input.
    std::vector<Case> const cases = {
        // Folding is refused outright: joined, it would make "K " and a folded blank line into the key.
        { "a key followed by a folded blank line", "GET /api/v1/flow-jobs HTTP/1.1\r\n" + host_line() + "x-api-key: K \r\n \r\n\r\n",
            "HTTP/1.1 400" },
        { "a folded key", "GET /api/v1/flow-jobs HTTP/1.1\r\n" + host_line() + "x-api-key:\r\n K\r\n\r\n", "HTTP/1.1 400" },
        { "the key", "GET /api/v1/flow-jobs HTTP/1.1\r\n" + host_line() + "x-api-key: K\r\n\r\n", "HTTP/1.1 200" },
        // A target in absolute form names the host the Host rule checks, whatever the Host header says.
        { "an absolute target for this server", "GET http://" + own + "/api/v1/health HTTP/1.1\r\nHost: rebind.example\r\n\r\n",
            "HTTP/1.1 200" },
        { "an absolute target for another host", "GET http://rebind.example/api/v1/health HTTP/1.1\r\n" + host_line() + "\r\n",
            "HTTP/1.1 403" },
        { "no Host", "GET /api/v1/health HTTP/1.1\r\n\r\n", "HTTP/1.1 400" },
        { "two Host lines", "GET /api/v1/health HTTP/1.1\r\n" + host_line() + host_line() + "\r\n", "HTTP/1.1 400" },
        { "an empty line first", "\r\nGET /api/v1/health HTTP/1.1\r\n" + host_line() + "\r\n", "HTTP/1.1 200" },
        { "a coding the server does not apply",
            "POST /api/v1/flows HTTP/1.1\r\n" + host_line() + "x-api-key: K\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 501" },
    };
    for (auto const& entry : cases) {
        // Every request here is complete, so the sending side stays open, and a missing reply
        // means the server did not answer in time.
        auto reply = exchange(entry.request);
        ASSERT_TRUE(reply) << entry.name;
        EXPECT_TRUE(reply->starts_with(entry.status_line)) << entry.name << ": " << *reply;
    }
}

TEST_F(HostileClientsTest, AClientThatEndsItsSideAfterAskingIsAnswered)
{
    // As `nc -N` does: the request, then the end of the client's input.
    for (std::string const path : { "/api/v1/flows", "/api/v1/profiles", "/api/v1/health", "/api/v1/queue/tasks" }) {
        // The end of input follows the request at once, so the server may see it before it has
        // written anything; it must not take it for a client that has gone away.
        auto reply = exchange("GET " + path + " HTTP/1.1\r\n" + host_line() + "x-api-key: K\r\nConnection: close\r\n\r\n", true);
        ASSERT_TRUE(reply) << path << ": no answer";
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << path << ": " << *reply;
    }
}
