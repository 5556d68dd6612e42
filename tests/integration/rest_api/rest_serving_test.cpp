#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "rest_api/rest_server.h"
#include "rest_server_fixture.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

class RestServingTest : public ServingRestServerFixture {
protected:
    void SetUp() override
    {
        ServingRestServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        port = *api->listening_port();
    }

    std::string health() const { return "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"; }

    std::uint16_t port { 0 };
};

}

TEST_F(RestServingTest, TwoThousandSlowConnectionsKeepHealthAnswering)
{
    ASSERT_TRUE(raise_open_file_limit(8192)) << "this test needs some 4,100 descriptors";
    ASSERT_TRUE(answer_time_ms(port, health()));
    auto const threads_before = thread_count();

    SlowClients slow(port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 2000);
    ASSERT_EQ(slow.opened(), 2000u);
    // The first new client may wait while the server takes in the burst of connections before it.
    ASSERT_TRUE(answer_time_ms(port, health()));
    for (int probe = 0; probe < 20; ++probe) {
        auto took = answer_time_ms(port, health());
        ASSERT_TRUE(took) << "probe " << probe << " got no answer";
        EXPECT_LT(*took, PROMPT_ANSWER_MS) << "probe " << probe;
    }
    EXPECT_LE(thread_count(), threads_before + 3);
}

TEST_F(RestServingTest, SixtyFourKeptAliveClientsAreAnsweredWithoutWaitingForThreads)
{
    // How long the server lets a kept-alive connection wait for its next request.
    auto const keep_alive = zolta::net::HttpServerOptions {}.keep_alive;
    constexpr int CLIENTS = 64;
    constexpr int REQUESTS = 50;
    std::vector<std::vector<double>> latencies(CLIENTS);
    std::vector<std::string> failures(CLIENTS);
    // Every client keeps its connection until all are done: a server that gave each connection a thread of a
    // smaller pool would keep the last clients waiting until the first connections idled out (5 s), far past
    // any answer given in turn.
    std::latch all_done(CLIENTS);
    {
        std::vector<std::jthread> clients;
        for (int client = 0; client < CLIENTS; ++client) {
            clients.emplace_back([&, client] {
                auto connection = RawConnection::open(port);
                // Declared after the connection: the client waits for the others before its connection closes.
                struct Done {
                    std::latch& latch;
                    ~Done() { latch.arrive_and_wait(); }
                } done { all_done };
                if (!connection) {
                    failures[client] = "no connection";
                    return;
                }
                // The last answer's head and when it came, for a failure's message: a server that closes a
                // kept-alive connection either said so in it or found the client idle for its keep-alive time.
                std::string last_head = "none";
                auto answered = std::chrono::steady_clock::now();
                std::chrono::steady_clock::duration last_took {};
                for (int count = 0; count < REQUESTS; ++count) {
                    auto began = std::chrono::steady_clock::now();
                    auto reply = connection->send(health()) ? connection->read_reply(EVENT_PATIENCE) : std::nullopt;
                    // A client that a loaded machine left unscheduled for seconds may find its connection closed
                    // for idling, as it should be, and connects again, as an HTTP client does. The server counts
                    // the idle time from when it wrote the last answer, before the client read it, to when its own
                    // loop, as busy, read the next request: half of the keep-alive time seen by the client is
                    // taken as the whole. A client that asks at once never finds its connection closed.
                    if (!reply && connection->peer_closed() && (began - answered) + last_took >= keep_alive / 2) {
                        connection = RawConnection::open(port);
                        if (!connection) {
                            failures[client] = "no connection again after the server closed an idle one";
                            return;
                        }
                        began = std::chrono::steady_clock::now();
                        reply = connection->send(health()) ? connection->read_reply(EVENT_PATIENCE) : std::nullopt;
                    }
                    if (!reply || !reply->starts_with("HTTP/1.1 200")) {
                        auto const idle = std::chrono::duration_cast<std::chrono::milliseconds>(began - answered);
                        failures[client] = reply ? reply->substr(0, 40)
                                                 : "no answer to request " + std::to_string(count + 1)
                                + " on the kept-alive connection: " + connection->last_failure() + "; sent "
                                + std::to_string(idle.count()) + " ms after the answer before, whose head was:\n"
                                + last_head;
                        return;
                    }
                    answered = std::chrono::steady_clock::now();
                    last_took = answered - began;
                    last_head = reply->substr(0, reply->find("\r\n\r\n"));
                    latencies[client].push_back(std::chrono::duration<double, std::milli>(last_took).count());
                }
            });
        }
    }
    std::vector<double> all;
    for (int client = 0; client < CLIENTS; ++client) {
        EXPECT_EQ(failures[client], "") << "client " << client;
        all.insert(all.end(), latencies[client].begin(), latencies[client].end());
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(CLIENTS * REQUESTS));
    std::ranges::sort(all);
    auto const p99 = all[all.size() * 99 / 100];
    EXPECT_LT(p99, PROMPT_ANSWER_MS) << "p99 of " << all.size() << " answers";
}

TEST_F(RestServingTest, AStreamStartedBeforeTheApiIsSwitchedOffEndsWithAllItsPieces)
{
    // The run waits between its pieces until the test lets it go on.
    write_user_flow("slow", { { "id", "slow" },
                                { "nodes", Json::array({ { { "id", "a" }, { "type", "standin_text" }, { "params", { { "deltas", { "first" } } } } },
                                               { { "id", "b" }, { "type", "standin_pause" } },
                                               { { "id", "c" }, { "type", "standin_text" }, { "params", { { "deltas", { "second" } } } } } }) } });
    auto client = RawConnection::open(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("POST /api/v1/flows/slow/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    auto head = client->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    ASSERT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
    auto first = client->read_until("\"content\":\"first\"", EVENT_PATIENCE);
    ASSERT_TRUE(first);
    // The chunk carries the run's id.
    auto const rest_of_frame = client->read_until("\n\n", EVENT_PATIENCE);
    ASSERT_TRUE(rest_of_frame);
    *first += *rest_of_frame;
    auto const id_at = first->find("\"id\":\"");
    ASSERT_NE(id_at, std::string::npos) << *first;
    auto const run_id = first->substr(id_at + 6, first->find('"', id_at + 6) - id_at - 6);

    // Switched off while the run waits between its pieces: no new connection is taken, the stream goes on.
    rest_api::stop_rest_api_server(*api);
    bool refused = false;
    for (auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE; !refused && std::chrono::steady_clock::now() < deadline;) {
        refused = !RawConnection::open(port);
        if (!refused)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "the server still took connections while it drained";
    EXPECT_TRUE(api->listening_port()) << "the listener state changed before the stream ended";

    auto resumed = state->worker_client().post_json("/runner/signal/" + run_id, { { "signal", "confirm_human_pause" } });
    ASSERT_TRUE(resumed && resumed->status == 200) << run_id;
    auto rest = client->read_until("data: [DONE]\n\n", EVENT_PATIENCE);
    ASSERT_TRUE(rest) << "the stream was cut";
    EXPECT_NE(rest->find("\"content\":\"second\""), std::string::npos) << *rest;
    EXPECT_EQ(rest->find("\"error\""), std::string::npos) << *rest;
    EXPECT_TRUE(wait_for_status([&] { return !api->listening_port(); }));
}
