#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/sse_reader.h"

using namespace zolta;

namespace {

// Feeds the stream in the given pieces and collects the events handed out as "event|data".
std::vector<std::string> events_of(std::vector<std::string_view> const& chunks, bool* partial_left = nullptr)
{
    SseReader reader;
    std::vector<std::string> events;
    for (auto chunk : chunks) {
        reader.feed(chunk, [&](SseEvent const& event) {
            events.push_back(event.event + "|" + event.data);
            return ReadControl::Continue;
        });
    }
    if (partial_left)
        *partial_left = reader.has_partial_event();
    return events;
}

// Every line ending, a comment, an event name, data over two lines, a field without a colon, a value
// without the space after the colon, a blank-line run, a comment-only block, a character of three bytes,
// and a last event that is never closed.
constexpr std::string_view MIXED_EVENT_STREAM = "data: {\"a\":1}\n\n"
                                          ": keep-alive\r\n\r\n"
                                          "event: error\rdata: first\rdata:second\r\r"
                                          "\n\n\n"
                                          "id: 7\r\ndata\r\nretry: 10\r\n\r\n"
                                          "data: Xin chào — ổn\n\n"
                                          "data: [DONE]\n\n"
                                          "data: never closed\n";

std::vector<std::string> const MIXED_STREAM_EVENTS = {
    "|{\"a\":1}",
    "error|first\nsecond",
    "|",
    "|Xin chào — ổn",
    "|[DONE]",
};

}

TEST(SseReader, ReadsEventsAcrossEveryLineEndingAndDropsTheUnclosedLastOne)
{
    bool partial_left = false;
    EXPECT_EQ(events_of({ MIXED_EVENT_STREAM }, &partial_left), MIXED_STREAM_EVENTS);
    EXPECT_TRUE(partial_left);

    EXPECT_EQ(events_of({ "data: x\n\n" }, &partial_left), std::vector<std::string> { "|x" });
    EXPECT_FALSE(partial_left);
}

TEST(SseReader, EverySplitIntoTwoChunksGivesTheSameEvents)
{
    for (std::size_t split = 0; split <= MIXED_EVENT_STREAM.size(); ++split) {
        EXPECT_EQ(events_of({ MIXED_EVENT_STREAM.substr(0, split), MIXED_EVENT_STREAM.substr(split) }), MIXED_STREAM_EVENTS)
            << "split at byte " << split;
    }
}

TEST(SseReader, OneByteChunksGiveTheSameEvents)
{
    std::vector<std::string_view> bytes;
    for (std::size_t index = 0; index < MIXED_EVENT_STREAM.size(); ++index)
        bytes.push_back(MIXED_EVENT_STREAM.substr(index, 1));
    EXPECT_EQ(events_of(bytes), MIXED_STREAM_EVENTS);
}

TEST(SseReader, InvalidUtf8IsReplacedAndStopEndsTheReading)
{
    EXPECT_EQ(events_of({ "data: a\xFF" "b\n\n" }), std::vector<std::string> { "|a\xEF\xBF\xBD" "b" });

    SseReader reader;
    std::vector<std::string> seen;
    auto const control = reader.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", [&](SseEvent const& event) {
        seen.push_back(event.data);
        return event.data == "2" ? ReadControl::Stop : ReadControl::Continue;
    });
    EXPECT_EQ(control, ReadControl::Stop);
    EXPECT_EQ(seen, (std::vector<std::string> { "1", "2" }));
}
