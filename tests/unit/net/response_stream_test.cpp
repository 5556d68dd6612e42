#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/response_stream.h"
#include "support/timing_slack.h"

using namespace zolta::net;
using namespace std::chrono_literals;

namespace {

// Set when the stream lets its owner go.
struct Owner {
    std::atomic<bool>* released;
    ~Owner() { *released = true; }
};

}

TEST(ResponseStream, AProducerWaitsWhileTheUnsentBytesReachTheBound)
{
    auto stream = open_stream({ .max_waiting_bytes = 8 });
    auto& server = stream.body->stream();
    int wakes = 0;
    server.attach([&wakes] { ++wakes; });

    EXPECT_TRUE(stream.writer->try_write("12345"));
    EXPECT_TRUE(stream.writer->try_write("6789")) << "a write that starts below the bound is taken whole";
    EXPECT_FALSE(stream.writer->try_write("x")) << "the bound is reached";
    EXPECT_EQ(wakes, 1) << "one wake-up until the server takes";

    auto blocked = std::async(std::launch::async, [&] { return stream.writer->write("abc"); });
    EXPECT_EQ(blocked.wait_for(scaled(50ms)), std::future_status::timeout);
    auto taken = server.take();
    EXPECT_EQ(taken.bytes, "123456789");
    EXPECT_FALSE(taken.finished);
    // Taken bytes still count until they are sent.
    EXPECT_EQ(blocked.wait_for(scaled(50ms)), std::future_status::timeout);
    server.sent();
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(wakes, 2);

    stream.writer->finish();
    taken = server.take();
    EXPECT_EQ(taken.bytes, "abc");
    EXPECT_TRUE(taken.finished);
    EXPECT_FALSE(stream.writer->write("late"));
}

TEST(ResponseStream, EndingWakesTheWaitersRequestsTheStopAndLetsTheOwnersGo)
{
    std::atomic<bool> released { false };
    auto stream = open_stream({ .max_waiting_bytes = 1 });
    stream.body->keep_until_end(std::make_shared<Owner>(&released));
    ASSERT_TRUE(stream.writer->try_write("x"));
    auto blocked = std::async(std::launch::async, [&] { return stream.writer->write("y"); });
    EXPECT_EQ(blocked.wait_for(scaled(50ms)), std::future_status::timeout);

    stream.body->stream().end();
    EXPECT_FALSE(blocked.get());
    EXPECT_TRUE(stream.writer->stop_token().stop_requested());
    EXPECT_TRUE(released);
    EXPECT_FALSE(stream.writer->try_write("z"));

    // An owner handed over after the end goes at once.
    std::atomic<bool> late { false };
    stream.body->keep_until_end(std::make_shared<Owner>(&late));
    EXPECT_TRUE(late);
}

TEST(ResponseStream, AnAnswerDroppedUnsentEndsItsStream)
{
    std::atomic<bool> released { false };
    auto stream = open_stream();
    stream.body->keep_until_end(std::make_shared<Owner>(&released));
    auto writer = stream.writer;
    stream.body.reset();
    EXPECT_TRUE(writer->stop_token().stop_requested());
    EXPECT_TRUE(released);
    EXPECT_FALSE(writer->write("x"));
}

TEST(ResponseStream, ACutSendsWhatWaitsThenTheClosingWordsUnlessTheProducerFinished)
{
    auto cut = open_stream({ .end_on_shutdown = "data: cut\n\n" });
    ASSERT_TRUE(cut.writer->try_write("data: 1\n\n"));
    EXPECT_EQ(cut.body->stream().cut(), "data: 1\n\ndata: cut\n\n");
    EXPECT_TRUE(cut.body->stream().has_ended());
    EXPECT_EQ(cut.body->stream().cut(), "");

    auto finished = open_stream({ .end_on_shutdown = "data: cut\n\n" });
    ASSERT_TRUE(finished.writer->try_write("data: [DONE]\n\n"));
    finished.writer->finish();
    EXPECT_EQ(finished.body->stream().cut(), "data: [DONE]\n\n");
}
