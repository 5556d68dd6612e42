#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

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

TEST(FrameRelay, OnceServedTheSenderWritesIntoTheStreamAndWaitsWhileItIsFull)
{
    FrameRelay frames(1);
    Client client { frames.serve(nullptr) };
    auto const bound = client.body->stream().options().max_waiting_bytes;
    // More than the stream holds unsent: the sender writes straight into it and then waits for the client.
    std::string const big(bound, 'x');
    auto sender = std::async(std::launch::async, [&] {
        bool sent = frames.send("data: " + big + "\n\n") && frames.send("data: 2\n\n");
        frames.finish();
        return sent;
    });
    EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout) << "the sender did not wait for the client";
    while (!client.finished) {
        client.take();
        std::this_thread::yield();
    }
    EXPECT_TRUE(sender.get());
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

    // A sender waiting for room learns at once that the reply was dropped.
    FrameRelay dropped(1);
    ASSERT_TRUE(dropped.send("data: 1\n\n"));
    std::jthread closer([&] {
        std::this_thread::sleep_for(20ms);
        dropped.close();
    });
    EXPECT_FALSE(dropped.send("data: 2\n\n"));

    // A sender's own stop ends its wait for room too.
    FrameRelay stopped(1);
    ASSERT_TRUE(stopped.send("data: 1\n\n"));
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_FALSE(stopped.send("data: 2\n\n", stop.get_token()));
}
