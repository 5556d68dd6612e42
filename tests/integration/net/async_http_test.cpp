/*
 * Checks asynchronous HTTP routes and the async client over real loopback connections. In the
 * fixture a raw connection talks to the front server, whose relay route forwards to the upstream
 * server with `http_send_async` and answers from the callback; `held` keeps an upstream request
 * open and tells when its client leaves. `Loop` runs the client without a front server to check
 * how failures are reported, and one test plays the peer with plain sockets. The upstream has to
 * start first, because the front's relay captures its port, and a held request must be released
 * before a draining stop can finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/unique_fd.h"
#include "net/async_http_client.h"
#include "net/http_server.h"
#include "support/held_requests.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the numeric address because the client refuses a host name as an invalid request, as a case
// further down shows. `path` has to bring its own leading slash.
std::string relay_url(std::uint16_t port, std::string_view path)
{
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// An upstream server (plain handlers) and a front server whose routes are asynchronous: "/relay/{name}" passes
// the request on to the upstream's "/{name}" with the async client and answers what came back.
class AsyncRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net::HttpRouter upstream_router;
        upstream_router.add("POST", "/echo", [](net::HttpRequest const& request) { return net::HttpResponse::text(200, request.body); });
        // The handler captures its own copy of the pointer, so it keeps the object it started with
        // even after a test puts a new one into the member.
        upstream_router.add("POST", "/held", [held = held](net::HttpRequest const& request) {
            return held->hold(request, net::HttpResponse::text(200, "released"));
        });
        // The body is 1000 bytes long, far past the limit of 10 that a later case sets.
        upstream_router.add("GET", "/big", [](net::HttpRequest const&) { return net::HttpResponse::text(200, std::string(1000, 'b')); });
        auto started_upstream = net::HttpServer::start({}, std::move(upstream_router));
        ASSERT_TRUE(started_upstream) << started_upstream.error();
        upstream = std::move(*started_upstream);
        start_front();
    }

    void start_front()
    {
        net::HttpRouter router;
        // The port is copied when the route is made, so a new upstream needs a new front as well.
        router.add_async("POST", "/relay/{name}", [port = upstream->port()](net::HttpRequest request, net::HttpResponder responder) {
            HttpRequest call;
            call.method = HttpMethod::Post;
            // The path parameter becomes the upstream's path: `/relay/echo` is sent on to `/echo`.
            call.url = relay_url(port, "/" + std::string(request.path_param("name")));
            call.body = std::move(request.body);
            // Ties the outgoing call to the incoming client: when that client leaves, the token
            // cancels the call to the upstream.
            call.stop = request.client_gone;
            // The handler returns while the call is still under way. The copy of the responder in
            // the callback keeps the request open until then; without it the request would be let
            // go unanswered and get a 500, as on `/drops`.
            http_send_async(responder.executor(), std::move(call), [responder](HttpResult<HttpResponse> reply) {
                // An upstream that cannot be reached becomes a 502 with the client's own message;
                // an error status the upstream itself answers is passed on by the line below.
                if (!reply)
                    return responder.reply(net::HttpResponse::text(502, reply.error().message));
                responder.reply(net::HttpResponse::text(reply->status, reply->body));
            });
        });
        router.add_async("GET", "/throws", [](net::HttpRequest, net::HttpResponder) { throw std::runtime_error("broken"); });
        router.add_async("GET", "/drops", [](net::HttpRequest, net::HttpResponder) {});
        // The request is moved into the work because that work can run after the handler has
        // returned and its parameters are gone.
        router.add_async("GET", "/pool", [](net::HttpRequest request, net::HttpResponder responder) {
            responder.reply_from_pool([request = std::move(request)] { return net::HttpResponse::text(200, "pool " + request.path); });
        });
        router.add("GET", "/plain", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "plain"); });
        auto started = net::HttpServer::start({}, std::move(router));
        ASSERT_TRUE(started) << started.error();
        front = std::move(*started);
    }

    void TearDown() override
    {
        // Released first, so that no upstream handler is still waiting in `hold` while the servers
        // stop.
        held->release();
        // Either server can be missing: `SetUp` may have failed before starting it, or a test may
        // have reset the front.
        if (front)
            front->stop();
        if (upstream)
            upstream->stop();
    }

    static std::string post(std::string const& path, std::string const& body)
    {
        // The length is sent for an empty body too, as `Content-Length: 0`, so the server knows at
        // once that the request is complete.
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    static std::string get(std::string const& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

    std::shared_ptr<HeldRequests> held = std::make_shared<HeldRequests>();
    std::unique_ptr<net::HttpServer> upstream;
    std::unique_ptr<net::HttpServer> front;
};

}

TEST_F(AsyncRoutesTest, AsyncRoutesAnswerAndTheConnectionCarriesTheNextRequest)
{
    // One connection serves all the cases, so each request also shows that the answer before it
    // left the connection usable. The last echo follows two 500 answers for that reason.
    auto connection = RawConnection::open(front->port());
    ASSERT_TRUE(connection);
    struct Case {
        std::string request;
        std::string status_line;
        std::string body;
    };
    std::vector<Case> const cases = {
        { post("/relay/echo", "one"), "HTTP/1.1 200", "one" },
        { post("/relay/echo", "two"), "HTTP/1.1 200", "two" },
        { get("/plain"), "HTTP/1.1 200", "plain" },
        { get("/pool"), "HTTP/1.1 200", "pool /pool" },
        // No exception leaves a handler, and a responder let go unanswered still answers.
        { get("/throws"), "HTTP/1.1 500", "Internal Server Error" },
        { get("/drops"), "HTTP/1.1 500", "Internal Server Error" },
        { post("/relay/echo", "three"), "HTTP/1.1 200", "three" },
    };
    for (auto const& entry : cases) {
        ASSERT_TRUE(connection->send(entry.request));
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << entry.request;
        EXPECT_TRUE(reply->starts_with(entry.status_line)) << *reply;
        // The body must follow the blank line directly and end the reply, so stray bytes on either
        // side of it fail the check.
        EXPECT_TRUE(reply->ends_with("\r\n\r\n" + entry.body)) << *reply;
        EXPECT_EQ(reply->find("Connection: close"), std::string::npos) << *reply;
    }
}

TEST_F(AsyncRoutesTest, AClientThatLeavesEndsTheCallAtOnce)
{
    auto connection = RawConnection::open(front->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(post("/relay/held", "")));
    // The upstream has to hold the request before the client leaves; otherwise there might be no
    // call yet to cancel.
    ASSERT_TRUE(held->wait_for_entered(1));
    // Read before the abort, so the time measured covers the whole way from the client's leaving
    // to the upstream's noticing it.
    auto const left = Clock::now();
    connection->abort();
    // The upstream sees its own client, the async client, leave: the call was cancelled, not left waiting.
    auto gone = held->wait_for_gone(EVENT_PATIENCE);
    ASSERT_TRUE(gone) << "the call to the upstream went on after its client left";
    EXPECT_LT(*gone - left, GONE_WITHIN);
}

TEST_F(AsyncRoutesTest, AStopWithAnAsyncCallInFlight)
{
    for (auto mode : { net::HttpStopMode::Drain, net::HttpStopMode::Abort }) {
        // Each pass gets its own object, since the draining pass releases the one it uses. It has
        // to be in place before `SetUp`, where the upstream's handler copies the pointer.
        held = std::make_shared<HeldRequests>();
        upstream->stop();
        // Called by hand to build both servers anew; a stopped front from the previous pass cannot
        // be used again.
        SetUp();
        auto connection = RawConnection::open(front->port());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(post("/relay/held", "")));
        ASSERT_TRUE(held->wait_for_entered(1));

        // Runs on another thread because a draining stop returns only after the release, and the
        // release comes from this thread.
        auto stopped = std::async(std::launch::async, [&] { front->stop(mode); });
        if (mode == net::HttpStopMode::Drain) {
            // The drain waits for the call in progress, which is then answered.
            EXPECT_EQ(stopped.wait_for(scaled(300ms)), std::future_status::timeout);
            // Released only after the wait above ran out, which shows that the stop was really
            // held up by the open call.
            held->release();
            auto reply = connection->read_reply(EVENT_PATIENCE);
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
            EXPECT_TRUE(reply->ends_with("released")) << *reply;
        } else {
            // The connection is cut at once, and the call to the upstream ends with it.
            EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE));
            EXPECT_TRUE(held->wait_for_gone(EVENT_PATIENCE));
        }
        // The stop must have returned before the server object is destroyed below.
        ASSERT_EQ(stopped.wait_for(EVENT_PATIENCE), std::future_status::ready);
        front.reset();
    }
}

namespace {

// An event loop on a thread of its own, for calls made straight with the async client.
class Loop {
public:
    Loop()
        : m_thread([this] { m_context.run(); })
    {
    }

    // Dropping the work guard and stopping the context makes `run` return even with calls pending.
    // The thread is joined before the members it uses are destroyed.
    ~Loop()
    {
        m_work.reset();
        m_context.stop();
        m_thread.join();
    }

    // Blocks until the callback has run, so it must not be called from the loop's own thread,
    // which has to run that callback.
    HttpResult<HttpResponse> call(HttpRequest request)
    {
        // Shared with the callback because this method may give up waiting first. A late answer
        // then still finds a promise to set, not one that went away with the stack frame.
        auto outcome = std::make_shared<std::promise<HttpResult<HttpResponse>>>();
        auto answered = outcome->get_future();
        http_send_async(m_context.get_executor(), std::move(request),
            [outcome](HttpResult<HttpResponse> reply) { outcome->set_value(std::move(reply)); });
        if (answered.wait_for(EVENT_PATIENCE) != std::future_status::ready) {
            HttpError none;
            none.message = "no outcome";
            return std::unexpected(std::move(none));
        }
        return answered.get();
    }

private:
    boost::asio::io_context m_context { 1 };
    // Keeps `run` from returning while there is nothing to do, as before the first call and
    // between calls.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work { m_context.get_executor() };
    // Declared last, because the thread starts in the constructor and uses the context and its
    // guard at once; members are built in this order.
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port()
{
    // The port in the address stays zero, so the kernel picks a free one and `getsockname` reads
    // it back. The socket never listens and closes on return, so a connection to that port is
    // refused.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}

TEST_F(AsyncRoutesTest, TheClientsFailuresMeanWhatTheBlockingClientsDo)
{
    Loop loop;
    std::stop_source stopped;
    // Requested before the token is handed out, so the call finds itself cancelled from the start.
    stopped.request_stop();
    struct Case {
        char const* name;
        HttpRequest request;
        HttpErrorKind kind;
        // Set only when an answer had begun: the body that is too large still carries its 200,
        // while the timeouts and the refused connection have no status.
        std::optional<int> status;
        // True only for the refused connection among these cases. Being stopped early or refused
        // as invalid does not set it, so false does not prove that bytes were sent.
        bool never_sent;
    };
    // A request for `url` as `edit` changes it.
    auto request = [](std::string url, auto edit) {
        HttpRequest built;
        built.url = std::move(url);
        edit(built);
        return built;
    };
    auto const plain = [](HttpRequest&) {};
    std::vector<Case> const cases = {
        { "nothing listens", request(relay_url(closed_port(), "/echo"), plain), HttpErrorKind::Transport, std::nullopt, true },
        { "a body past the limit", request(relay_url(upstream->port(), "/big"), [](HttpRequest& built) { built.max_body_bytes = 10; }),
            HttpErrorKind::BodyTooLarge, 200, false },
        { "no answer in time", request(relay_url(upstream->port(), "/held"), [](HttpRequest& built) {
              // The upstream binds `/held` to POST, so any other method would not reach the
              // handler that holds the request.
              built.method = HttpMethod::Post;
              // Long enough for the request to be sent however busy the machine: the answer never comes.
              built.timeout = scaled(2s);
          }),
            HttpErrorKind::Timeout, std::nullopt, false },
        { "no answer begun in time", request(relay_url(upstream->port(), "/held"), [](HttpRequest& built) {
              // Sets only the limit on the wait for an answer to begin; the overall `timeout` is
              // left at its default.
              built.method = HttpMethod::Post;
              built.answer_timeout = scaled(2s);
          }),
            HttpErrorKind::Timeout, std::nullopt, false },
        { "stopped before it began", request(relay_url(upstream->port(), "/big"), [&](HttpRequest& built) { built.stop = stopped.get_token(); }),
            HttpErrorKind::Cancelled, std::nullopt, false },
        { "a host name", request("http://example.invalid/", plain), HttpErrorKind::InvalidRequest, std::nullopt, false },
        { "a header that would start another",
            request(relay_url(upstream->port(), "/big"), [](HttpRequest& built) { built.set_header("x-a", "1\r\nx-b: 2"); }),
            HttpErrorKind::InvalidRequest, std::nullopt, false },
    };
    for (auto const& entry : cases) {
        auto reply = loop.call(entry.request);
        ASSERT_FALSE(reply) << entry.name;
        EXPECT_EQ(reply.error().kind, entry.kind) << entry.name << ": " << reply.error().message;
        EXPECT_EQ(reply.error().status, entry.status) << entry.name;
        EXPECT_EQ(reply.error().never_sent, entry.never_sent) << entry.name;
    }
    // Sent through the same loop after all the failures, to show that none of them spoiled it for
    // an ordinary call.
    auto fine = loop.call(request(relay_url(upstream->port(), "/echo"), [](HttpRequest& built) {
        built.method = HttpMethod::Post;
        built.body = "fine";
    }));
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->body, "fine");
}

TEST(AsyncHttpClientTest, AKeptAliveConnectionThePeerDropsIsReplacedByAFreshOne)
{
    // A peer that answers the first request of a connection, and closes the connection on its second without
    // answering it: the way a server ends an idle kept-alive connection just as a request arrives.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Listening starts before the peer's thread does, so a client that connects before `accept` is
    // reached waits in the queue instead of being refused.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::uint16_t const port = ntohs(address.sin_port);

    std::atomic<int> connections { 0 };
    std::thread peer([&] {
        auto read_request = [](int socket) {
            std::string received;
            char buffer[1024];
            // A request ends at the blank line here, which is enough because the calls in this
            // test carry no body. The text is searched as a whole, as the blank line may arrive
            // split over two reads.
            while (received.find("\r\n\r\n") == std::string::npos) {
                auto const count = ::recv(socket, buffer, sizeof(buffer), 0);
                // Zero means that the client closed the connection and a negative count is an
                // error; either way there is no request to answer.
                if (count <= 0)
                    return false;
                received.append(buffer, static_cast<std::size_t>(count));
            }
            return true;
        };
        auto answer = [](int socket, std::string_view body) {
            auto reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
            (void)::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
        };
        UniqueFd first(::accept(listener.get(), nullptr, nullptr));
        ++connections;
        if (read_request(first.get()))
            answer(first.get(), "first");
        // Takes the second request and drops it: the connection closes without a reply, after the
        // client has already sent on it.
        read_request(first.get());
        first.reset();
        // The retry arrives as a new connection. Its answer has another body, so the test can tell
        // which connection served the second call.
        UniqueFd second(::accept(listener.get(), nullptr, nullptr));
        ++connections;
        if (read_request(second.get()))
            answer(second.get(), "second");
    });

    {
        Loop loop;
        HttpRequest call;
        call.url = relay_url(port, "/");
        auto first = loop.call(call);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->body, "first");
        // The caller sends the same request once more and sees no error; the lost connection is
        // dealt with inside the client.
        auto second = loop.call(call);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(second->body, "second");
    }
    peer.join();
    // Joining the thread first makes the count final. Two means one connection that was dropped
    // and one that replaced it.
    EXPECT_EQ(connections.load(), 2);
}
