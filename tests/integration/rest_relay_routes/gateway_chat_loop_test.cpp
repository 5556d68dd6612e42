#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "net/http_server.h"
#include "relay_routes_fixture.h"
#include "support/held_requests.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A plain chat completion to a worker that answered lately is relayed from the connection's event loop; these
// tests hold it to the same answers, stops and recoveries as the blocking relay.

namespace {

// A worker whose chat route holds every call until the test releases it or the gateway hangs up.
std::unique_ptr<net::HttpServer> start_held_worker(std::shared_ptr<HeldRequests> held)
{
    net::HttpRouter router;
    router.add("POST", "/v1/chat/completions", [held](net::HttpRequest const& request) {
        return held->hold(request, net::HttpResponse::json(200, R"({"id":"held"})").with_header("x-zolta-flow", "held-flow"));
    });
    auto started = net::HttpServer::start({}, std::move(router));
    return started ? std::move(*started) : nullptr;
}

class GatewayChatLoopTest : public GatewayFixture {
protected:
    void SetUp() override
    {
        GatewayFixture::SetUp();
        if (HasFatalFailure())
            return;
        port = *api->listening_port();
    }

    void TearDown() override
    {
        held->release();
        RelayRoutesFixture::TearDown();
        held_server.reset();
    }

    // From now on the worker is the held one, and counts as having answered a moment ago.
    void use_held_worker()
    {
        held_server = start_held_worker(held);
        ASSERT_TRUE(held_server);
        state->worker_port().store(held_server->port());
        state->note_worker_answered();
    }

    std::string chat_request(std::string const& content) const
    {
        auto body = Json { { "model", "m" }, { "messages", Json::array({ { { "role", "user" }, { "content", content } } }) } }.dump();
        return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
            + "\r\nx-api-key: K\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\n\r\n" + body;
    }

    // Runs `work` (a restart of the worker, say) while the client's connection stays in use, as a client that goes
    // on asking meanwhile: the server lets a kept-alive connection go after a few idle seconds, and a sanitized
    // worker on a busy machine can take longer than that to stop or start.
    void keep_in_use_while(RawConnection& connection, std::function<void()> const& work)
    {
        auto done = std::async(std::launch::async, work);
        std::string const health = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        while (done.wait_for(1s) != std::future_status::ready) {
            ASSERT_TRUE(connection.send(health));
            auto reply = connection.read_reply(EVENT_PATIENCE);
            ASSERT_TRUE(reply && reply->starts_with("HTTP/1.1 200")) << reply.value_or("no answer");
        }
        done.get();
    }

    std::shared_ptr<HeldRequests> held = std::make_shared<HeldRequests>();
    std::unique_ptr<net::HttpServer> held_server;
    // The REST server's, kept for requests sent after it has stopped.
    std::uint16_t port { 0 };
};

}

TEST_F(GatewayChatLoopTest, ChatsOnOneConnectionAreAnsweredAndShareOneWorkerConnection)
{
    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection);
    for (std::string const content : { "first", "second", "third" }) {
        ASSERT_TRUE(connection->send(chat_request(content)));
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << content;
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
        EXPECT_NE(reply->find("x-zolta-flow: m\r\n"), std::string::npos) << *reply;
        EXPECT_NE(reply->find("Stand-in answer to: " + content), std::string::npos) << *reply;
        EXPECT_EQ(reply->find("Connection: close"), std::string::npos) << *reply;
    }
    // Only the first call checked the worker; the later ones went to it on one kept-alive connection.
    EXPECT_EQ(ensure_calls.load(), 1);
    auto received = worker_requests();
    ASSERT_EQ(received.size(), 3u) << received;
    EXPECT_EQ(received[1]["client_port"], received[2]["client_port"]) << received;
}

TEST_F(GatewayChatLoopTest, AClientThatLeavesOrAQuitEndsTheWorkerCallAtOnce)
{
    use_held_worker();
    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(chat_request("hold")));
    ASSERT_TRUE(held->wait_for_entered(1));
    auto const left = Clock::now();
    connection->abort();
    auto gone = held->wait_for_gone(EVENT_PATIENCE);
    ASSERT_TRUE(gone) << "the worker call went on after the client left";
    EXPECT_LT(*gone - left, GONE_WITHIN);
    // The long-request slot goes with the call.
    EXPECT_TRUE(wait_for_status([&] { return api->long_requests().in_use() == 0; }));

    // Quitting ends a call whose client stays, which learns that the worker could not answer.
    held = std::make_shared<HeldRequests>();
    held_server.reset();
    use_held_worker();
    auto staying = RawConnection::open(port);
    ASSERT_TRUE(staying);
    ASSERT_TRUE(staying->send(chat_request("hold")));
    ASSERT_TRUE(held->wait_for_entered(1));
    auto const quit = Clock::now();
    worker_calls.request_stop();
    auto reply = staying->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 502")) << *reply;
    EXPECT_NE(reply->find(R"({"error":"error sending request: )"), std::string::npos) << *reply;
    auto ended = held->wait_for_gone(EVENT_PATIENCE);
    ASSERT_TRUE(ended) << "the worker call went on after the quit";
    EXPECT_LT(*ended - quit, GONE_WITHIN);
}

TEST_F(GatewayChatLoopTest, SwitchingTheApiOffAnswersTheCallInFlight)
{
    use_held_worker();
    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(chat_request("hold")));
    ASSERT_TRUE(held->wait_for_entered(1));

    rest_api::stop_rest_api_server(*api);
    // Once the listener has closed, the server is draining: the call in flight is still answered.
    auto const deadline = Clock::now() + EVENT_PATIENCE;
    while (RawConnection::open(port) && Clock::now() < deadline) {
    }
    held->release();
    auto reply = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
    EXPECT_NE(reply->find("x-zolta-flow: held-flow\r\n"), std::string::npos) << *reply;
    EXPECT_TRUE(reply->ends_with(R"({"id":"held"})")) << *reply;
    EXPECT_TRUE(wait_for_status([&] { return !api->listening_port(); }));
}

TEST_F(GatewayChatLoopTest, AWorkerThatRestartedIsReachedAgain)
{
    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection);
    auto chat = [&](std::string const& content) {
        EXPECT_TRUE(connection->send(chat_request(content)));
        auto reply = connection->read_reply(EVENT_PATIENCE);
        EXPECT_TRUE(reply) << content;
        return reply.value_or("");
    };
    // The first call checks the worker, the second leaves a kept-alive connection to it.
    for (std::string const content : { "warm", "kept" })
        ASSERT_TRUE(chat(content).starts_with("HTTP/1.1 200"));
    int const checks = ensure_calls.load();

    // The worker closed its connections (it restarted on the same port): the next call takes a fresh one, with
    // no check of the worker, which has just answered the restart's own status probe.
    auto const worker_port = worker->port();
    keep_in_use_while(*connection, [&] {
        worker.reset();
        StandinWorkerOptions options;
        options.token = state->worker_token();
        options.port = worker_port;
        auto same_port = StandinWorker::start(std::move(options));
        ASSERT_TRUE(same_port) << same_port.error();
        worker = std::move(*same_port);
    });
    ASSERT_TRUE(worker);
    state->note_worker_answered();
    auto after_restart = chat("after restart");
    EXPECT_TRUE(after_restart.starts_with("HTTP/1.1 200")) << after_restart;
    EXPECT_EQ(ensure_calls.load(), checks);

    // The worker ended and the check starts one on another port: the refused call is checked and sent again.
    ensure_worker = [this](WorkerState& worker_state) -> Result<void> {
        ++ensure_calls;
        worker.reset();
        StandinWorkerOptions elsewhere;
        elsewhere.token = worker_state.worker_token();
        auto started = StandinWorker::start(std::move(elsewhere));
        if (!started)
            return fail(started.error());
        worker = std::move(*started);
        worker_state.worker_port().store(worker->port());
        return {};
    };
    keep_in_use_while(*connection, [&] { worker->stop(); });
    auto moved = chat("moved");
    EXPECT_TRUE(moved.starts_with("HTTP/1.1 200")) << moved;
    EXPECT_NE(moved.find("Stand-in answer to: moved"), std::string::npos) << moved;
    EXPECT_EQ(ensure_calls.load(), checks + 1);
    EXPECT_NE(worker->port(), worker_port);
}
