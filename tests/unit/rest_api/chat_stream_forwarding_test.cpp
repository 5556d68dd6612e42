#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rest_api/chat_stream_relay.h"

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
        return true;
    }

    std::stop_token stop_token() const override { return server_stop.get_token(); }

    std::vector<std::string> writes;
    std::stop_source server_stop;

private:
    std::size_t m_fail_from;
};

constexpr std::chrono::milliseconds SHORT_KEEP_ALIVE { 5 };

}

TEST(ChatStreamForwarding, WritesEveryFrameThenEndsWithTheClosedChannel)
{
    Channel<std::string> frames(8);
    ASSERT_TRUE(frames.send("data: 1\n\n"));
    ASSERT_TRUE(frames.send("data: [DONE]\n\n"));
    frames.close();
    RecordingWriter writer;
    EXPECT_TRUE(forward_frames(frames, writer, std::chrono::seconds(10)));
    EXPECT_EQ(writer.writes, (std::vector<std::string> { "data: 1\n\n", "data: [DONE]\n\n" }));
}

TEST(ChatStreamForwarding, ASilentWorkerStillLearnsThatTheClientLeft)
{
    // Nothing arrives: the comments keep going until one of them cannot be written.
    Channel<std::string> frames(8);
    RecordingWriter writer(3);
    EXPECT_FALSE(forward_frames(frames, writer, SHORT_KEEP_ALIVE));
    EXPECT_EQ(writer.writes, (std::vector<std::string>(3, ": keep-alive\n\n")));
    EXPECT_FALSE(frames.is_closed());
}

TEST(ChatStreamForwarding, AFailedWriteOrTheServerStoppingEndsIt)
{
    Channel<std::string> frames(8);
    for (char const* frame : { "data: 1\n\n", "data: 2\n\n", "data: 3\n\n" })
        ASSERT_TRUE(frames.send(frame));
    RecordingWriter gone(1);
    EXPECT_FALSE(forward_frames(frames, gone, std::chrono::seconds(10)));
    EXPECT_EQ(gone.writes, std::vector<std::string> { "data: 1\n\n" });

    // A stop while waiting for a frame ends the wait at once, long before any comment is due.
    Channel<std::string> idle(8);
    RecordingWriter stopping;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stopping.server_stop.request_stop();
    });
    EXPECT_FALSE(forward_frames(idle, stopping, std::chrono::hours(1)));
    EXPECT_TRUE(stopping.writes.empty());
}
