#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rest_api/frame_relay.h"

using namespace zolta;
using namespace zolta::rest_api;

namespace {

// A client connection: records what reaches it, and fails every write from the `fail_from`-th on, as a socket
// whose peer has gone does.
class RecordingWriter final : public net::StreamWriter {
public:
    explicit RecordingWriter(std::size_t fail_from = SIZE_MAX)
        : m_fail_from(fail_from)
    {
    }

    bool write(std::string_view bytes) override
    {
        if (writes.size() >= m_fail_from)
            return false;
        writes.emplace_back(bytes);
        if (on_write)
            on_write();
        return true;
    }

    std::stop_token stop_token() const override { return server_stop.get_token(); }

    std::vector<std::string> writes;
    std::stop_source server_stop;
    std::function<void()> on_write;

private:
    std::size_t m_fail_from;
};

constexpr std::chrono::milliseconds SHORT_KEEP_ALIVE { 5 };

}

TEST(FrameRelay, FramesSentBeforeTheStreamBeginsAreWrittenFirstThenItEndsWhenFinished)
{
    FrameRelay frames(8);
    ASSERT_TRUE(frames.send("data: 1\n\n"));
    ASSERT_TRUE(frames.send("data: [DONE]\n\n"));
    frames.finish();
    RecordingWriter writer;
    EXPECT_TRUE(frames.serve(writer, std::chrono::seconds(10)));
    EXPECT_EQ(writer.writes, (std::vector<std::string> { "data: 1\n\n", "data: [DONE]\n\n" }));
    EXPECT_FALSE(frames.send("data: late\n\n"));
}

TEST(FrameRelay, OnceTheStreamHasBegunTheSenderWritesEachFrameItself)
{
    FrameRelay frames(1);
    RecordingWriter writer;
    std::thread::id sender_thread;
    std::vector<std::thread::id> writing_threads;
    writer.on_write = [&] { writing_threads.push_back(std::this_thread::get_id()); };
    std::jthread sender([&] {
        sender_thread = std::this_thread::get_id();
        // More frames than may wait: the later ones are written straight to the client.
        for (char const* frame : { "data: 1\n\n", "data: 2\n\n", "data: 3\n\n" })
            ASSERT_TRUE(frames.send(frame));
        frames.finish();
    });
    EXPECT_TRUE(frames.serve(writer, std::chrono::seconds(10)));
    sender.join();
    EXPECT_EQ(writer.writes, (std::vector<std::string> { "data: 1\n\n", "data: 2\n\n", "data: 3\n\n" }));
    ASSERT_EQ(writing_threads.size(), 3u);
    EXPECT_EQ(writing_threads.back(), sender_thread) << "a frame went through another thread";
}

TEST(FrameRelay, WithoutKeepAliveASilentSenderGetsNoCommentsAndFinishingEndsTheStream)
{
    FrameRelay frames(8);
    RecordingWriter writer;
    std::jthread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(frames.send("data: 1\n\n"));
        frames.finish();
    });
    EXPECT_TRUE(frames.serve(writer));
    EXPECT_EQ(writer.writes, std::vector<std::string> { "data: 1\n\n" });
}

TEST(FrameRelay, ASilentWorkerStillLearnsThatTheClientLeft)
{
    // Nothing arrives: the comments keep going until one of them cannot be written, and the sender then
    // learns that its client is gone.
    FrameRelay frames(8);
    RecordingWriter writer(3);
    EXPECT_FALSE(frames.serve(writer, SHORT_KEEP_ALIVE));
    EXPECT_EQ(writer.writes, (std::vector<std::string>(3, ": keep-alive\n\n")));
    EXPECT_FALSE(frames.send("data: 1\n\n"));
}

TEST(FrameRelay, AFailedWriteTheServerStoppingOrAClosedRelayEndsIt)
{
    FrameRelay frames(8);
    for (char const* frame : { "data: 1\n\n", "data: 2\n\n", "data: 3\n\n" })
        ASSERT_TRUE(frames.send(frame));
    RecordingWriter gone(1);
    EXPECT_FALSE(frames.serve(gone, std::chrono::seconds(10)));
    EXPECT_EQ(gone.writes, std::vector<std::string> { "data: 1\n\n" });
    EXPECT_FALSE(frames.send("data: 4\n\n"));

    // A stop while waiting for a frame ends the wait at once, long before any comment is due.
    FrameRelay idle(8);
    RecordingWriter stopping;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stopping.server_stop.request_stop();
    });
    EXPECT_FALSE(idle.serve(stopping, std::chrono::hours(1)));
    EXPECT_TRUE(stopping.writes.empty());

    // A sender waiting for room learns at once that the reply was dropped.
    FrameRelay dropped(1);
    ASSERT_TRUE(dropped.send("data: 1\n\n"));
    std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dropped.close();
    });
    EXPECT_FALSE(dropped.send("data: 2\n\n"));
    RecordingWriter never;
    EXPECT_FALSE(dropped.serve(never, std::chrono::seconds(10)));
    EXPECT_TRUE(never.writes.empty());
}
