/*
 * Exercises `http_send` and `http_send_streaming` over loopback: what a reply holds, which error
 * kind a failed call gives, and when a connection is used again. Three peers answer the requests.
 * `CannedServer` writes fixed bytes and closes, the fixture's `StandinWorker` answers the worker
 * routes, and `PortRecordingServer` keeps connections alive and records the client port of each
 * request. A typical test starts a peer, points an `HttpRequest` at its URL and compares the reply
 * or error with what that peer was set up to send. The two socket servers defined here run a
 * thread that their destructors wake and join, so their scope decides how long their port answers.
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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/standin_worker.h"
#include "support/timing_slack.h"
#include "worker/worker_client.h"
#include "worker/worker_protocol.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// A loopback server that answers every connection with the same bytes, for replies no real server would
// shape that way (header order, odd statuses, interim replies).
class CannedServer {
public:
    // On return the socket is already listening and the port is known, so a test may use `url()`
    // at once, even if the thread has not reached its first poll. A failed setup aborts the
    // process, because the fatal gtest assertions return from their function and cannot be used in
    // a constructor.
    explicit CannedServer(std::string reply)
        : m_reply(std::move(reply))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        // `sin_port` stays zero from the value initialisation, which asks the kernel for any free
        // port. Tests running at the same time therefore do not compete for a fixed one.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: `getsockname` can report the chosen port only after `bind` has
        // assigned it, and it overwrites `address` with the result.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            std::abort();
        // Started last, since `serve` reads the listener, the pipe and the reply without a lock.
        // None of them changes again until the thread has been joined.
        m_thread = std::thread([this] { serve(); });
    }

    // One byte in the pipe makes the poll in `serve` return, which otherwise waits with no time
    // limit. The descriptors are closed only after the join, so the thread cannot poll a closed
    // one. The `!` before `write` uses its result, as a cast to void alone does not quiet the
    // unused-result warning everywhere.
    ~CannedServer()
    {
        (void)!::write(m_wake[1], "x", 1);
        m_thread.join();
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

private:
    // Handles one connection at a time: read the request head, write the whole reply, close.
    // Further clients wait in the listen backlog. The close comes after every reply, whatever its
    // headers say about the connection.
    void serve()
    {
        while (true) {
            pollfd watched[2] = { { m_listener, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            if (::poll(watched, 2, -1) < 0)
                continue;
            // The wake pipe is looked at before the listener, so a stop wins over a client that
            // arrives in the same poll.
            if (watched[1].revents)
                return;
            int const connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string request;
            char buffer[1024];
            // The blank line that ends the head may be split between two reads, so the search runs
            // over everything gathered so far. Reading stops there, and the reply does not wait
            // for a request body. A client that closes early ends the loop as well.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t const count = ::read(connection, buffer, sizeof(buffer));
                if (count <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(count));
            }
            (void)!::write(connection, m_reply.data(), m_reply.size());
            ::close(connection);
        }
    }

    std::string m_reply;
    int m_listener { -1 };
    // Read end first, write end second, as `pipe2` fills them.
    int m_wake[2] { -1, -1 };
    std::uint16_t m_port { 0 };
    std::thread m_thread;
};

class HttpClientTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use `m_worker` without
    // checking it. gtest builds a new fixture for each test, which gives every one its own worker.
    void SetUp() override
    {
        auto started = StandinWorker::start();
        ASSERT_TRUE(started) << started.error();
        m_worker = std::move(*started);
    }

    // `WorkerClient` supplies the address and token of this test's worker, and the JSON body is
    // set on top. The result is a plain request that a test can still give limits or a stop token
    // before sending it.
    HttpRequest post(std::string_view path, Json const& body) const
    {
        HttpRequest request = WorkerClient(m_worker->base_url(), m_worker->token()).request(HttpMethod::Post, path);
        request.set_json_body(body);
        return request;
    }

    std::unique_ptr<StandinWorker> m_worker;
};

// Keeps order and duplicates, so comparing the result with a list checks both the sequence of the
// headers and that repeated names were not merged.
std::vector<std::string> header_names(HttpResponse const& response)
{
    std::vector<std::string> names;
    for (auto const& header : response.headers)
        names.push_back(header.name);
    return names;
}

}

TEST(HttpClient, KeepsReplyHeadersInOrderAndNamesUnknownStatuses)
{
    CannedServer server("HTTP/1.1 499 Odd\r\nX-B: 2\r\nSet-Cookie: a=1\r\nX-A:  spaced  \r\nSet-Cookie: b=2\r\n"
                        "Content-Length: 2\r\n\r\nok");
    HttpRequest request;
    request.url = server.url("/anything");
    auto reply = http_send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 499);
    // The text comes from the status number, not from the reason the server sent: "Odd" is
    // dropped, and 499 has no standard name.
    EXPECT_EQ(reply->status_text(), "499 <unknown status code>");
    EXPECT_EQ(header_names(*reply), (std::vector<std::string> { "X-B", "Set-Cookie", "X-A", "Set-Cookie", "Content-Length" }));
    // Lookup ignores case and gives the first of several equal names, so `a=1` is found and not
    // `b=2`. The next check shows that the blanks around a value are trimmed.
    EXPECT_EQ(reply->header("set-cookie"), "a=1");
    EXPECT_EQ(reply->header("x-a"), "spaced");
    EXPECT_EQ(reply->body, "ok");
}

TEST(HttpClient, OnlyTheFinalHeadCounts)
{
    // Both heads leave the server in one write, so the client has to separate them itself.
    // `X-Interim` must not end up among the headers of the 201.
    CannedServer server("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-Final: 1\r\nContent-Length: 0\r\n\r\n");
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = server.url();
    request.body = "x";
    auto reply = http_send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(header_names(*reply), (std::vector<std::string> { "X-Final", "Content-Length" }));
}

TEST(HttpClient, RefusedRedirectIsTheAnswer)
{
    CannedServer server("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
    HttpRequest request;
    request.url = server.url();
    // With redirects refused, the 302 is a successful result and not an error. Its five-byte body
    // is kept and `/elsewhere` is not requested.
    request.redirects = Redirects::Refuse;
    auto reply = http_send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->body, "moved");
}

TEST(HttpClient, HttpsOnlyRedirectsRefuseAPlainHttpTarget)
{
    // The target is created first because its port is chosen at run time and has to be written
    // into the `Location` of the redirecting server.
    CannedServer target("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npackage");
    CannedServer redirecting(fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", target.url("/pkg")));
    HttpRequest request;
    request.url = redirecting.url();

    // Following any redirect works first, which proves that the target is reachable. The failure
    // below can then only come from the changed redirect mode.
    request.redirects = Redirects::Follow;
    auto followed = http_send(request);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->body, "package");

    // The first address is plain http too and is still contacted: this mode limits where a
    // redirect may lead, not where the request starts.
    request.redirects = Redirects::FollowHttps;
    auto refused = http_send(request);
    ASSERT_FALSE(refused) << "followed a redirect to " << target.url("/pkg");
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Transport);
    EXPECT_NE(refused.error().message.find("refused a redirect to an address that is not https"), std::string::npos)
        << refused.error().message;
    // The 302 did arrive, but it does not count as an answer once following it has been refused.
    EXPECT_FALSE(refused.error().has_answer());
}

TEST(HttpClient, NonSuccessReplyOfAStreamingRequestIsReadWhole)
{
    CannedServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 13\r\n\r\nfirst\nsecond\n");
    HttpRequest request;
    request.url = server.url();
    int chunks = 0;
    auto reply = http_send_streaming(request, [&](std::string_view) {
        ++chunks;
        return ReadControl::Continue;
    });
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status_text(), "500 Internal Server Error");
    EXPECT_EQ(reply->body, "first\nsecond\n");
    // The body of a failed status goes into `reply->body` and bypasses the chunk handler. A
    // handler that parses a stream therefore never sees error text. The 13 bytes are `first\n` (6)
    // and `second\n` (7).
    EXPECT_EQ(chunks, 0);
}

TEST(HttpClient, ARefusalOfAStreamingRequestIsReadWithinItsOwnCap)
{
    // A stream may be large; a refusal, read whole, is a message and may not be.
    std::string const refusal(64 * 1024, 'r');
    CannedServer server(fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Length: {}\r\n\r\n{}", refusal.size(), refusal));
    HttpRequest request;
    request.url = server.url();
    // The general cap of 1 MiB is far above the 65536 bytes sent, so the refusal cap of 1000 is
    // the only limit that can trip. The error still carries status 500, since the head had been
    // read.
    request.max_body_bytes = 1024 * 1024;
    request.max_refusal_body_bytes = 1000;
    auto const ignore = [](std::string_view) { return ReadControl::Continue; };
    auto reply = http_send_streaming(request, ignore);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::BodyTooLarge);
    EXPECT_EQ(reply.error().status, 500);
    EXPECT_NE(reply.error().message.find("larger than 1000 bytes"), std::string::npos) << reply.error().message;

    // The cap is inclusive: a body of exactly 65536 bytes passes a cap of 65536.
    request.max_refusal_body_bytes = refusal.size();
    auto whole = http_send_streaming(request, ignore);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->body, refusal);
}

TEST(HttpClient, TheHeadHandlerSeesTheFinalHeadOnceBeforeTheBody)
{
    // An interim reply first, and a chunked body with a trailer: neither calls the handler again.
    CannedServer server("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nfirst\r\n6\r\nsecond\r\n0\r\nX-Trailer: t\r\n\r\n");
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = server.url();
    request.body = "x";
    // Both handlers append to this one list, so it shows their order relative to each other as
    // well as how often each ran.
    std::vector<std::string> seen;
    auto reply = http_send_streaming(
        request,
        [&](int status, std::vector<HttpHeader> const& headers) {
            std::string names;
            for (auto const& header : headers)
                names += header.name + ";";
            seen.push_back(fmt::format("head {} {}", status, names));
            return ReadControl::Continue;
        },
        [&](std::string_view chunk) {
            seen.push_back("body " + std::string(chunk));
            return ReadControl::Continue;
        });
    ASSERT_TRUE(reply) << reply.error().message;
    std::string body;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "head 200 Content-Type;Transfer-Encoding;");
    // The body may be handed over in pieces of any size, so the test joins them instead of
    // expecting `first` and `second` apart. A second head entry, from the interim reply or the
    // trailer, would fail the prefix check. `substr(5)` cuts off `body `.
    for (std::size_t index = 1; index < seen.size(); ++index) {
        ASSERT_TRUE(seen[index].starts_with("body ")) << seen[index];
        body += seen[index].substr(5);
    }
    EXPECT_EQ(body, "firstsecond");

    // Stop at the head ends the transfer before any of the body, and says the answer had come.
    CannedServer refused("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    // Only the address changes; the request is still the POST with body `x`.
    request.url = refused.url();
    int chunks = 0;
    auto stopped = http_send_streaming(
        request, [](int, std::vector<HttpHeader> const&) { return ReadControl::Stop; },
        [&](std::string_view) {
            ++chunks;
            return ReadControl::Continue;
        });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(stopped.error().status, 200);
    EXPECT_EQ(chunks, 0);
}

TEST(HttpClient, MalformedHeaderIsRefusedBeforeSending)
{
    HttpRequest request;
    request.url = "http://127.0.0.1:1/";
    // The line break inside the value would start a header of its own on the wire.
    // `InvalidRequest` shows that the check ran before any connection, since a failed connection
    // is reported as `Transport`.
    request.headers.push_back({ "X-Injected", "a\r\nX-Other: b" });
    auto reply = http_send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidRequest);
}

TEST(HttpClient, OnlyAConnectionThatWasNeverMadeCountsAsNeverSent)
{
    // A port that was free a moment ago: nothing listens there.
    int const probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Reads back the port the kernel picked. The probe is bound but never listens, and closing it
    // gives the port up again.
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    std::string const closed_port_url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));

    // The request reached these servers, so sending it again could repeat what they did with it.
    CannedServer silent("");
    // Ten bytes are announced and three are sent, so the close arrives while the client still
    // expects seven more.
    CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");

    struct Case {
        char const* name;
        std::string url;
        // Whether the error should promise that the request did not leave this side. A caller that
        // repeats failed calls needs this to avoid doing the work of a POST twice.
        bool never_sent;
    };
    for (auto const& entry : { Case { "nothing listens", closed_port_url, true },
             Case { "closed without an answer", silent.url(), false }, Case { "answer cut short", cut.url(), false } }) {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = entry.url;
        request.body = "{}";
        auto reply = http_send(request);
        ASSERT_FALSE(reply) << entry.name;
        // All three failures share one kind, so `never_sent` is what tells them apart.
        EXPECT_EQ(reply.error().kind, HttpErrorKind::Transport) << entry.name;
        EXPECT_EQ(reply.error().never_sent, entry.never_sent) << entry.name << ": " << reply.error().message;
    }
}

TEST(HttpClient, ErrorTextsNameTheUrlWithoutItsQuery)
{
    // Nothing listens on a port just released by a server.
    std::string url;
    {
        // The inner scope ends the server before the request is sent, which leaves a well-formed
        // URL with nothing behind it.
        CannedServer server("");
        url = server.url("/download") + "?key=SECRET-KEY";
    }
    HttpRequest request;
    request.url = url;
    auto reply = http_send(request);
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().has_answer());
    EXPECT_NE(reply.error().message.find("error sending request for url (http://127.0.0.1:"), std::string::npos)
        << reply.error().message;
    // The closing bracket directly after the path shows that the text was cut at the `?`. The
    // host, port and path stay readable, and the key does not reach the message.
    EXPECT_NE(reply.error().message.find("/download)"), std::string::npos) << reply.error().message;
    EXPECT_EQ(reply.error().message.find("SECRET"), std::string::npos) << reply.error().message;
}

TEST_F(HttpClientTest, BodyCapEndsATransferEarly)
{
    // A stream that never ends: the cap is the only way out.
    Json deltas = Json::array();
    // A hundred deltas of a hundred characters make 10,000, five times the cap of 2000 set below.
    for (int index = 0; index < 100; ++index)
        deltas.push_back(std::string(100, 'x'));
    Json const body = {
        { "flow",
            { { "id", "big" },
                { "nodes", { { { "id", "text" }, { "type", "standin_text" }, { "params", { { "deltas", deltas } } } } } },
                { "__standin", { { "hang_after", 60 } } } } },
        { "run_id", "capped" },
    };
    HttpRequest streamed = post(WORKER_RUN_PATH, body);
    streamed.max_body_bytes = 2000;
    std::size_t delivered = 0;
    auto reply = http_send_streaming(streamed, [&](std::string_view chunk) {
        delivered += chunk.size();
        return ReadControl::Continue;
    });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::BodyTooLarge);
    // The head had arrived before the cap was reached, so the error counts as answered, unlike a
    // timeout before any reply.
    EXPECT_TRUE(reply.error().has_answer());
    // The handler is never given more than the cap in total, even if the piece that crosses it was
    // already read.
    EXPECT_LE(delivered, 2000u);

    // A whole reply whose announced length is over the cap is refused before its body is read.
    Json prompts = Json::array();
    for (int index = 0; index < 20; ++index)
        prompts.push_back("prompt " + std::to_string(index));
    HttpRequest whole = post(WORKER_EXECUTE_WORKFLOW_BATCH_PATH, { { "prompts", prompts }, { "save_dir", nullptr } });
    whole.max_body_bytes = 1000;
    auto capped = http_send(whole);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, HttpErrorKind::BodyTooLarge);

    // The same request without a cap succeeds with more than 1000 bytes. This proves that the
    // refusal above came from the size and not from the request.
    whole.max_body_bytes.reset();
    auto uncapped = http_send(whole);
    ASSERT_TRUE(uncapped) << uncapped.error().message;
    EXPECT_GT(uncapped->body.size(), 1000u);
}

TEST_F(HttpClientTest, TimeLimitEndsAReplyThatNeverComes)
{
    // The whole exchange's limit, or the limit on the answer's beginning.
    for (bool whole : { true, false }) {
        SCOPED_TRACE(whole ? "timeout" : "answer_timeout");
        HttpRequest request = post(WORKER_EXECUTE_WORKFLOW_PATH, { { "prompt", "cat #standin:hang" } });
        (whole ? request.timeout : request.answer_timeout) = std::chrono::milliseconds(300);
        auto reply = http_send(request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
        EXPECT_FALSE(reply.error().has_answer());
    }
}

TEST_F(HttpClientTest, AnAnswerTimeLimitDoesNotBoundAStreamThatHasBegun)
{
    // The run's stream begins at once and ends well after the limit.
    HttpRequest request = post(WORKER_RUN_PATH,
        { { "flow", { { "id", "slow" }, { "nodes", Json::array({ { { "id", "wait" }, { "type", "standin_delay" }, { "params", { { "ms", 1500 } } } } }) } } },
            { "run_id", "slow-run" } });
    // The delay node takes 1500 ms, five times this limit. The call can succeed only if the limit
    // stops counting once the answer has begun.
    request.answer_timeout = std::chrono::milliseconds(300);
    std::string events;
    auto reply = http_send_streaming(request, [&](std::string_view chunk) {
        events.append(chunk);
        return ReadControl::Continue;
    });
    ASSERT_TRUE(reply) << reply.error().message;
    // The last event of the run must be there: a stream cut off at the limit would lack it.
    EXPECT_NE(events.find("\"flow_done\""), std::string::npos) << events;
}

TEST_F(HttpClientTest, ConnectTimeLimitDoesNotBoundTheReply)
{
    // A connection on this machine is made within the limit however busy it is; the reply comes later.
    HttpRequest request = post(WORKER_EXECUTE_WORKFLOW_PATH, { { "prompt", "cat #standin:delay_ms=3000" } });
    request.connect_timeout = scaled(std::chrono::milliseconds(1000));
    auto reply = http_send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpClientTest, StopEndsARequestWaitingForItsAnswer)
{
    HttpRequest request = post(WORKER_EXECUTE_WORKFLOW_PATH, { { "prompt", "cat #standin:hang" } });
    std::stop_source stop;
    request.stop = stop.get_token();
    // `launch::async` forces a thread of its own. A deferred call would not start until `get`, and
    // `wait_for` would never report it ready. The lambda borrows `request`, which is declared
    // earlier and so outlives the future.
    auto waiting = std::async(std::launch::async, [&] { return http_send(request); });
    // Whether the stop lands before or during the transfer, the call ends cancelled without an answer.
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto reply = waiting.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Cancelled);
    EXPECT_FALSE(reply.error().has_answer());
}

TEST_F(HttpClientTest, ManyThreadsSendAtOnce)
{
    constexpr int THREADS = 8;
    constexpr int REQUESTS = 6;
    // The threads only count, and the assertion runs on the test's thread after all joins. With 8
    // threads of 6 requests the total must be 48, so one lost or mixed-up reply shows.
    std::atomic<int> succeeded { 0 };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
        // `thread` is captured by value because the loop changes it while earlier threads still
        // run.
        threads.emplace_back([&, thread] {
            for (int index = 0; index < REQUESTS; ++index) {
                HttpRequest request = post(WORKER_EXECUTE_WORKFLOW_PATH,
                    { { "prompt", fmt::format("thread {} request {}", thread, index) } });
                auto reply = http_send(request);
                // The order of the conditions guards the parse: the body is read only when there
                // is a reply and its status is a success.
                if (reply && reply->is_success() && Json::parse(reply->body)["status"] == "done")
                    ++succeeded;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(succeeded.load(), THREADS * REQUESTS);
}

namespace {

// A keep-alive server that notes, for each request, the client port it came from (one per connection) and the
// request itself.
class PortRecordingServer {
public:
    struct Seen {
        // Two requests with the same port came over the same connection, which is how the tests
        // see reuse from outside the client.
        int client_port;
        std::string method;
        bool had_marker;
        std::string body;
    };

    PortRecordingServer()
    {
        // High enough that the server does not close a connection between the few requests of a
        // test, which would look like a client that failed to reuse it.
        m_server.set_keep_alive_max_count(100);
        // Idle connections kept by the client would hold the server's stop for the whole idle time.
        m_server.set_keep_alive_timeout(1);
        // Runs on the server's own threads, so the list is changed under the mutex. The entry is
        // stored before the reply is set, so a test that has its reply will find the request in
        // `seen()`.
        auto record = [this](httplib::Request const& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back({ request.remote_port, request.method, request.has_header("X-Marker"), request.body });
            }
            response.set_content("ok", "text/plain");
        };
        m_server.Get("/", record);
        m_server.Post("/", record);
        // Streamed replies of event lines: "/events" ends after its two lines; "/held" stays open after its
        // first until the server stops; "/endless" writes lines until the client leaves.
        auto streamed = [this, record](std::string lines_after_first) {
            return [this, record, lines_after_first](httplib::Request const& request, httplib::Response& response) {
                // `record` also fills in a plain `ok` reply. It gets a throwaway response here so
                // that this does not clash with the chunked one.
                httplib::Response ignored;
                record(request, ignored);
                response.set_chunked_content_provider("text/plain", [this, lines_after_first](std::size_t, httplib::DataSink& sink) {
                    if (!sink.write("first\n", 6))
                        return false;
                    if (lines_after_first == "held") {
                        std::unique_lock lock(m_mutex);
                        // Waiting releases the mutex, so `seen()` and other requests go on while
                        // the stream is held. Returning false afterwards breaks the reply off
                        // without its final chunk.
                        m_stopping.wait_for(lock, scaled(std::chrono::seconds(30)), [&] { return m_stopped; });
                        return false;
                    }
                    if (lines_after_first == "endless") {
                        // A write fails once the client has left, which ends the loop. The stop
                        // flag is checked after each line too, so a client that keeps reading
                        // cannot hold up the destructor.
                        while (sink.is_writable() && sink.write("more\n", 5)) {
                            std::lock_guard lock(m_mutex);
                            if (m_stopped)
                                return false;
                        }
                        return false;
                    }
                    sink.write("last\n", 5);
                    // Sends the end of the chunked body. Only this path finishes the reply
                    // properly and leaves the connection fit for another request.
                    sink.done();
                    return true;
                });
            };
        };
        m_server.Get("/events", streamed("last"));
        m_server.Get("/held", streamed("held"));
        m_server.Get("/endless", streamed("endless"));
        // Binding happens here and not in the thread, so the port is known when the constructor
        // returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // The socket listens from the bind on; connections wait in its backlog until the loop accepts them.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // The flag is set and the waiters are woken before the join, because the listen loop returns
    // only after its handlers have finished. Otherwise a `/held` reply would keep the join waiting
    // for its full time limit.
    ~PortRecordingServer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_stopping.notify_all();
        }
        m_server.stop();
        m_thread.join();
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/", m_port); }
    // Returns a copy taken under the lock, so a test can examine it while the server still
    // records.
    std::vector<Seen> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    // Guards `m_seen` and `m_stopped`, and is the mutex that `m_stopping` waits with.
    std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stopped { false };
    std::vector<Seen> m_seen;
};

HttpRequest request_to(HttpMethod method, std::string url)
{
    HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    return request;
}

}

TEST(HttpClientConnections, AFinishedCallsConnectionServesTheNextCallFromAnyThreadWithNoneOfItsOptions)
{
    PortRecordingServer server;
    HttpRequest marked = request_to(HttpMethod::Post, server.url());
    marked.set_header("X-Marker", "1");
    marked.body = "first";
    ASSERT_TRUE(http_send(marked));
    // A GET after a marked POST on the same connection: the method, header and body of the first
    // call must all be gone from the second.
    HttpRequest plain = request_to(HttpMethod::Get, server.url());
    ASSERT_TRUE(http_send(plain));

    // A thread that has never called the server finds the idle connection too.
    std::thread([&] { ASSERT_TRUE(http_send(plain)); }).join();

    // The calls ran one after another, so the entries stand in the order in which they were sent.
    auto const seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].client_port, seen[1].client_port) << "the second request opened a connection of its own";
    EXPECT_EQ(seen[2].client_port, seen[0].client_port) << "a new thread opened a connection of its own";
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_TRUE(seen[0].had_marker);
    EXPECT_EQ(seen[0].body, "first");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_FALSE(seen[1].had_marker);
    EXPECT_EQ(seen[1].body, "");
}

TEST(HttpClientConnections, AHandlerMaySendARequestWhileItsOwnIsStillReading)
{
    PortRecordingServer server;
    HttpRequest outer = request_to(HttpMethod::Get, server.url());
    int inner_status = 0;
    auto reply = http_send_streaming(outer, [&](std::string_view) {
        // Sent from inside the handler, while the outer transfer still holds its connection. The
        // call must neither block nor borrow that connection, so the server sees a second port.
        HttpRequest inner = request_to(HttpMethod::Get, server.url());
        auto answer = http_send(inner);
        inner_status = answer ? answer->status : -1;
        return ReadControl::Continue;
    });
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(inner_status, 200);
    // The outer call's connection, given back last, serves the next call.
    ASSERT_TRUE(http_send(outer));
    auto const seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[1].client_port, seen[0].client_port) << "two calls at once shared a connection";
    EXPECT_EQ(seen[2].client_port, seen[0].client_port);
}

TEST(HttpClientConnections, AConnectionTheServerClosedIsNotReused)
{
    // The reply promises nothing about closing, yet the server closes every connection after it: the next
    // request must not fail on the dead connection.
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The first round opens a connection; the second and third start after the server has closed
    // the one before. With a `Content-Length` and no `Connection: close`, the reply itself gives
    // no hint of that.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto reply = http_send(request_to(HttpMethod::Get, server.url()));
        ASSERT_TRUE(reply) << "attempt " << attempt << ": " << reply.error().message;
        EXPECT_EQ(reply->body, "ok");
    }
}

TEST(HttpClientConnections, AReaderThatIsDoneGetsTheReplyAsReadAndNeverWaitsForItsEnd)
{
    struct Case {
        char const* path;
        // Whether the next call finds the connection open: only a reply that ended by itself leaves it so.
        bool connection_kept;
    };
    for (auto const& [path, connection_kept] : { Case { "/events", true }, Case { "/held", false }, Case { "/endless", false } }) {
        SCOPED_TRACE(path);
        PortRecordingServer server;
        // `url()` ends in a slash and the path begins with one, so the first character of the path
        // is dropped.
        HttpRequest request = request_to(HttpMethod::Get, server.url() + std::string(path).substr(1));
        std::vector<std::string> pieces;
        std::string read;
        auto const started = std::chrono::steady_clock::now();
        auto reply = http_send_streaming(request, [&](std::string_view chunk) {
            pieces.emplace_back(chunk);
            read.append(chunk);
            // Done once the first line is in, however the server cut its writes.
            return read.find('\n') != std::string::npos ? ReadControl::Done : ReadControl::Continue;
        });
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
        // Well before "/held" would end by itself (30 s).
        EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(std::chrono::seconds(15))) << "the call waited for the reply to end";
        // Only the first six characters are compared, because one piece may hold `first\n` and
        // `last\n` together.
        EXPECT_EQ(read.substr(0, 6), "first\n");
        EXPECT_EQ(read.find("more"), std::string::npos) << "a piece was handed over after Done";

        // A second call to the same server, made only to see its port. The server is new in each
        // round, so exactly two entries are expected.
        ASSERT_TRUE(http_send(request_to(HttpMethod::Get, server.url())));
        auto const seen = server.seen();
        ASSERT_EQ(seen.size(), 2u);
        // Equality is compared with the expected flag, so both directions are checked: `/events`
        // must keep its connection, and the two unfinished streams must not leave theirs for the
        // next call.
        EXPECT_EQ(seen[1].client_port == seen[0].client_port, connection_kept);
    }
}
