#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "rest_api/frame_relay.h"

using namespace zolta;
using namespace zolta::rest_api;
using namespace std::chrono_literals;

namespace {

// The server's side of a stream: what it would write to the client, taken as the server takes it.
struct Client {
    std::shared_ptr<net::StreamBody> body;
    std::string received {};
    bool finished { false };

    // Takes what waits, as one write to the client.
    void take()
    {
        auto taken = body->stream().take();
        received += taken.bytes;
        finished = finished || taken.finished;
        body->stream().sent();
    }
};

// Set when the stream lets its owner go.
struct Owner {
    std::promise<void>* released;
    ~Owner() { released->set_value(); }
};

}

TEST(FrameRelay, FramesSentBeforeTheStreamBeginsGoFirstThenItEndsWhenFinished)
{
    FrameRelay frames(8);
    ASSERT_TRUE(frames.send("data: 1\n\n"));
    ASSERT_TRUE(frames.send("data: [DONE]\n\n"));
    frames.finish();
    Client client { frames.serve(nullptr) };
    client.take();
    EXPECT_EQ(client.received, "data: 1\n\ndata: [DONE]\n\n");
    EXPECT_TRUE(client.finished);
    EXPECT_FALSE(frames.send("data: late\n\n"));
}

TEST(FrameRelay, OnceServedTheSenderWritesIntoTheStreamAndPausesWhileItIsFull)
{
    FrameRelay frames(1);
    Client client { frames.serve(nullptr) };
    auto const bound = client.body->stream().options().max_waiting_bytes;
    // More than the stream holds unsent: the sender writes straight into it, and the next frame waits in the
    // relay, which asks the sender to pause until the client has taken what waits.
    std::string const big(bound, 'x');
    ASSERT_TRUE(frames.send("data: " + big + "\n\n"));
    EXPECT_TRUE(frames.has_room()) << "nothing waits in the relay yet";
    ASSERT_TRUE(frames.send("data: 2\n\n"));
    EXPECT_FALSE(frames.has_room()) << "the sender was not asked to pause";
    int calls = 0;
    frames.when_room([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    frames.finish();

    client.take();
    EXPECT_EQ(calls, 1) << "the sender was not told to go on once the client took the stream's bytes";
    EXPECT_TRUE(frames.has_room());
    EXPECT_FALSE(client.finished) << "the stream ended before the frame that waited";
    client.take();
    EXPECT_TRUE(client.finished);
    EXPECT_EQ(client.received, "data: " + big + "\n\ndata: 2\n\n");
}

TEST(FrameRelay, TheStreamCarriesTheKeepAliveCommentAndEndsACutWithAnErrorFrame)
{
    FrameRelay quiet(8);
    auto quiet_body = quiet.serve(nullptr);
    EXPECT_FALSE(quiet_body->stream().options().keep_alive);

    FrameRelay chat(8);
    ASSERT_TRUE(chat.send("data: 1\n\n"));
    auto body = chat.serve(nullptr, 10s);
    auto const& options = body->stream().options();
    EXPECT_EQ(options.keep_alive, std::chrono::milliseconds(10s));
    EXPECT_EQ(options.keep_alive_bytes, ": keep-alive\n\n");
    // The server ends the stream before the sender finished: the client can tell.
    auto const last = body->stream().cut();
    EXPECT_TRUE(last.starts_with("data: 1\n\ndata: {\"error\":")) << last;
    EXPECT_TRUE(last.ends_with("data: [DONE]\n\n")) << last;
    EXPECT_FALSE(chat.send("data: 2\n\n"));
}

TEST(FrameRelay, AClientThatLeavesOrADroppedReplyEndsTheSender)
{
    // The stream ends (the client left): sends fail, and the stream lets its owner go.
    std::promise<void> released;
    FrameRelay frames(8);
    auto body = frames.serve(std::make_shared<Owner>(&released));
    ASSERT_TRUE(frames.send("data: 1\n\n"));
    body->stream().end();
    EXPECT_EQ(released.get_future().wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(frames.send("data: 2\n\n"));

    // A sender paused for room learns at once that the reply was dropped.
    FrameRelay dropped(1);
    ASSERT_TRUE(dropped.send("data: 1\n\n"));
    ASSERT_FALSE(dropped.has_room());
    bool told = false;
    dropped.when_room([&] { told = true; });
    dropped.close();
    EXPECT_TRUE(told);
    EXPECT_TRUE(dropped.has_room()) << "a sender whose client is gone must not stay paused";
    EXPECT_FALSE(dropped.send("data: 2\n\n"));

    // So does one whose client leaves while frames wait for room in its stream.
    FrameRelay left(1);
    Client leaving { left.serve(nullptr) };
    std::string const big(leaving.body->stream().options().max_waiting_bytes, 'x');
    ASSERT_TRUE(left.send(big));
    ASSERT_TRUE(left.send("data: waits\n\n"));
    ASSERT_FALSE(left.has_room());
    bool woken = false;
    left.when_room([&] { woken = true; });
    leaving.body->stream().end();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(left.has_room());
    EXPECT_FALSE(left.send("data: late\n\n"));
}
