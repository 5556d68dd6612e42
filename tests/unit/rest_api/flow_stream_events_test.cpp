/*
 * Tests the two readers of the JSON lines a flow worker emits. StreamProducer turns each line into
 * at most one frame for a streaming client and holds the streamed text for the closing chunk;
 * apply_flow_event_line folds the same kind of lines into a FlowStreamOutcome. Both keep state
 * from line to line and tell the caller when to stop reading, which the test loops obey. One test
 * also limits the shared document budget to see what happens when the text has no room.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document_memory.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/stream_producer.h"
#include "support/document_budget_limit.h"
#include "worker/worker_lines.h"

using namespace zolta::rest_api;
using Json = nlohmann::json;

namespace {

// `finished` stays false when the lines run out before the producer reports the end.
struct Produced {
    std::vector<std::string> frames;
    bool finished { false };
};

// Runs the lines through a fresh producer and stops at the first finished step, so whatever
// follows the end is never handled.
Produced produce(std::vector<std::string> const& lines, std::string response_format = "text")
{
    StreamProducer producer("stream_f_1", std::move(response_format));
    Produced produced;
    for (auto const& line : lines) {
        auto step = producer.handle_line(line);
        // Many lines give no frame, for example flow_start, flow_output and lines that are
        // ignored.
        if (step.frame)
            produced.frames.push_back(*step.frame);
        if (step.finished) {
            produced.finished = true;
            break;
        }
    }
    return produced;
}

// For a depth of 3 this gives "[[[]]]", nested exactly that deep. The depth must be at least 1,
// since 0 gives an empty text, which is not JSON.
std::string arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// The expected bytes of a content chunk. The members stand in alphabetical order because
// nlohmann's default object sorts its keys, and the text goes through Json so that it is escaped
// as in the real frame.
std::string delta_frame(std::string const& id, std::string const& text)
{
    return "data: {\"choices\":[{\"delta\":{\"content\":" + Json(text).dump() + "},\"finish_reason\":null,\"index\":0}],\"id\":\""
        + id + "\",\"object\":\"chat.completion.chunk\"}\n\n";
}

}

TEST(RestStreamFrames, DeltasThenClosingChunkWithFormattedOutput)
{
    // Five lines give three frames: one per delta and one closing frame. The flow_output line
    // sends nothing itself; its response only appears in the closing frame, and the last delta
    // comes after the end.
    auto produced = produce({
        R"({"type":"text_delta","delta":"Xin "})",
        R"({"type":"text_delta","delta":"chào"})",
        R"({"type":"flow_output","output":{"response":"Xin chào!"}})",
        R"({"type":"flow_done","success":true})",
        R"({"type":"text_delta","delta":"never read"})",
    });
    ASSERT_TRUE(produced.finished);
    ASSERT_EQ(produced.frames.size(), 3u);
    EXPECT_EQ(produced.frames[0], delta_frame("stream_f_1", "Xin "));
    EXPECT_EQ(produced.frames[1], delta_frame("stream_f_1", "chào"));
    // The closing chunk and "[DONE]" travel in one frame string, so a caller that sends this frame
    // has sent the end marker too.
    EXPECT_EQ(produced.frames[2],
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"stream_f_1\","
        "\"object\":\"chat.completion.chunk\",\"x_format\":\"text\",\"x_formatted\":\"Xin chào!\"}\n\ndata: [DONE]\n\n");
}

TEST(RestStreamFrames, ChoiceOfFormattedOutputAndFormat)
{
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::string format;
        Json expected_extra; // x_formatted / x_format of the closing chunk; null when neither is sent
    };
    // The streamed text replaces the final response when it has a pipe and the response has none.
    // "|a|b|" against "a b" gives "|a|b|", while "|x|" against "|y|" keeps "|y|".
    std::vector<Case> const cases = {
        { "table streamed, plain final output: the streamed text wins",
            { R"({"type":"text_delta","delta":"|a|b|"})", R"({"type":"flow_output","output":{"response":"a b"}})",
                R"({"type":"flow_done","success":true})" },
            "markdown", { { "x_format", "markdown" }, { "x_formatted", "|a|b|" } } },
        { "final output with a pipe is used as it is",
            { R"({"type":"text_delta","delta":"|x|"})", R"({"type":"flow_output","output":{"response":"|y|"}})",
                R"({"type":"flow_done","success":true})" },
            "text", { { "x_format", "text" }, { "x_formatted", "|y|" } } },
        { "no flow_output: neither member", { R"({"type":"text_delta","delta":"a"})", R"({"type":"flow_done","success":true})" },
            "text", nullptr },
        { "a later output without a string response forgets the earlier one",
            { R"({"type":"flow_output","output":{"response":"a"}})", R"({"type":"flow_output","output":{"response":5}})",
                R"({"type":"flow_done","success":true})" },
            "text", nullptr },
        { "an event without output changes nothing",
            { R"({"type":"flow_output","output":{"response":"a"}})", R"({"type":"flow_output"})",
                R"({"type":"flow_done","success":true})" },
            "text", { { "x_format", "text" }, { "x_formatted", "a" } } },
    };
    for (auto const& entry : cases) {
        auto produced = produce(entry.lines, entry.format);
        ASSERT_TRUE(produced.finished) << entry.name;
        auto const& closing = produced.frames.back();
        ASSERT_TRUE(closing.ends_with("\n\ndata: [DONE]\n\n")) << entry.name;
        // Skips the six bytes of "data: " and reads up to the first blank line, which leaves out
        // "[DONE]". A newline inside the text cannot end the search early, because JSON escapes
        // it.
        auto chunk = Json::parse(closing.substr(6, closing.find("\n\n") - 6));
        Json extra = nullptr;
        // If only one of the two members were sent, the other would show up here as null and match
        // no row, so they have to come or stay away together.
        if (chunk.contains("x_formatted") || chunk.contains("x_format"))
            extra = { { "x_format", chunk.value("x_format", Json()) }, { "x_formatted", chunk.value("x_formatted", Json()) } };
        EXPECT_EQ(extra, entry.expected_extra) << entry.name;
        EXPECT_EQ(chunk["choices"][0]["finish_reason"], "stop") << entry.name;
    }
}

TEST(RestStreamFrames, ErrorsAndIgnoredLines)
{
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::vector<std::string> frames;
        bool finished;
    };
    // Only the boolean true counts as success, so "yes" and a missing member both end the stream
    // with an error. The last row has no end at all: its lines are skipped and the stream stays
    // open.
    std::vector<Case> const cases = {
        { "error event without a string error", { R"({"type":"error","error":42})" },
            { "data: {\"error\":{\"message\":\"unknown error\"}}\n\ndata: [DONE]\n\n" }, true },
        { "unsuccessful flow_done with its error", { R"({"type":"flow_done","success":"yes","error":"boom"})" },
            { "data: {\"error\":{\"message\":\"boom\"}}\n\ndata: [DONE]\n\n" }, true },
        { "unsuccessful flow_done without error", { R"({"type":"flow_done"})" },
            { "data: {\"error\":{\"message\":\"flow failed\"}}\n\ndata: [DONE]\n\n" }, true },
        { "node errors, empty deltas, junk and untyped lines send nothing",
            { R"({"type":"node_error","error":"x"})", R"({"type":"text_delta","delta":""})",
                R"({"type":"text_delta","delta":7})", "not json", R"({"type":1})", "[1,2]" },
            {}, false },
    };
    for (auto const& entry : cases) {
        auto produced = produce(entry.lines);
        EXPECT_EQ(produced.frames, entry.frames) << entry.name;
        EXPECT_EQ(produced.finished, entry.finished) << entry.name;
    }
}

// The stream reads an output as deep as a request may carry; a line past the worker's room ends it with an
// error frame, whatever later lines say.
TEST(RestStreamFrames, DeepOutputsAreReadAndLinesPastTheRoomEndTheStream)
{
    // The output object is one level itself, so one array fewer brings the output to exactly
    // MAX_NESTING_DEPTH. The event around it adds a level that must not count against the output.
    auto const deep_output = R"({"type":"flow_output","output":{"response":"done","deep":)"
        + arrays(zolta::json::MAX_NESTING_DEPTH - 1) + "}}";
    auto read = produce({ deep_output, R"({"type":"flow_done","success":true})" });
    EXPECT_TRUE(read.finished);
    ASSERT_EQ(read.frames.size(), 1u);
    EXPECT_NE(read.frames[0].find(R"("x_formatted":"done")"), std::string::npos) << read.frames[0];

    // The event object around these arrays puts the line one level past the worker's limit. The
    // error frame is the end, so the flow_done that reports success cannot turn it into a normal
    // closing chunk.
    auto past = produce({ R"({"type":"flow_output","output":)" + arrays(zolta::WORKER_JSON_MAX_DEPTH) + "}",
        R"({"type":"flow_done","success":true})" });
    EXPECT_TRUE(past.finished);
    EXPECT_EQ(past.frames,
        (std::vector<std::string> { "data: {\"error\":{\"message\":\"The run's output could not be read: recursion limit exceeded\"}}\n\ndata: [DONE]\n\n" }));
}

TEST(RestStreamFrames, TextThatNeedsRoomNotFreeAtOnceIsKeptWhereItMayWaitNeverCut)
{
    constexpr std::size_t MIB = 1024 * 1024;
    // Declared first and so destroyed last, after the memories and the producer that work under
    // this limit.
    DocumentBudgetLimit const budget(4 * MIB);
    zolta::DocumentMemory other;
    // `other` stands for another run that holds so much of the budget that the run below cannot
    // grow until it gives its room back.
    ASSERT_EQ(other.take(zolta::SMALL_DOCUMENT_BYTES, zolta::RoomWait::Counted), zolta::Room::Granted);
    ASSERT_EQ(other.take(3 * MIB, zolta::RoomWait::Never), zolta::Room::Granted) << "the other goes past the limit";

    // Declared before the producer, which is handed a pointer to it, so that it is also destroyed
    // after the producer.
    zolta::DocumentMemory run;
    StreamProducer producer("stream_f_1", "text");
    producer.keep_on(&run);
    // A piece with a pipe, so that the closing chunk carries the text as it was put together.
    std::string const piece = "|" + std::string(64 * 1024, 'd');
    auto const line = Json { { "type", "text_delta" }, { "delta", piece } }.dump();
    // Where nothing may wait, the text is kept while the run's small share lasts; then a line changes nothing and
    // is to be handled again where it may wait.
    int delivered = 0;
    StreamProducer::Step step;
    // The same line is handled again and again until a step asks to be repeated later. The bound
    // of 64 turns a producer that never asks into a failure instead of an endless loop.
    while (!(step = producer.handle_line(line, zolta::RoomWait::Never)).later) {
        ASSERT_TRUE(step.frame);
        ASSERT_LT(++delivered, 64) << "never asked to wait";
    }
    // A postponed line must leave no trace: had its text been kept already, the retry below would
    // add it twice.
    EXPECT_FALSE(step.frame);
    EXPECT_FALSE(step.finished);
    auto const held = run.held();
    // This call blocks until there is room, so it needs its own thread; the test thread is the one
    // that frees the room.
    auto again = std::async(std::launch::async, [&] { return producer.handle_line(line, zolta::RoomWait::AsLongAsTheCall); });
    // Ends when the call is seen waiting or when it has returned, so a call that never waits
    // cannot hang the test. The check after the loop tells the two apart.
    while (zolta::document_budget().waiting() == 0 && again.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
    }
    // Not fatal on purpose: leaving the test here would run the future's destructor, which waits
    // for the call while `other` may still hold the room it needs.
    EXPECT_EQ(zolta::document_budget().waiting(), 1u);
    // Must come before get(), which would otherwise wait for a call that is itself waiting for
    // this room.
    other.give_back(other.held());
    step = again.get();
    EXPECT_TRUE(step.frame);
    EXPECT_FALSE(step.finished);
    EXPECT_GT(run.held(), held);

    // The closing chunk has every piece of the text, once.
    (void)producer.handle_line(R"({"type":"flow_output","output":{"response":"the text"}})");
    auto const closing = producer.handle_line(R"({"type":"flow_done","success":true})");
    ASSERT_TRUE(closing.frame);
    EXPECT_TRUE(closing.finished);
    auto const chunk = Json::parse(closing.frame->substr(6, closing.frame->find("\n\n") - 6));
    // `delivered` counts the pieces kept without waiting, and the one added is the retried piece.
    // With 3 delivered, the size would be 4 * 65537 = 262148 bytes; a lost or doubled piece
    // changes it.
    EXPECT_EQ(chunk["x_formatted"].get_ref<std::string const&>().size(), (delivered + 1) * piece.size());
}

TEST(RestStreamFrames, FlowStartReplacesTheChunkIdForLaterFrames)
{
    // Frames already sent keep the old id. The second flow_start has a number as its run_id and is
    // ignored, so "w-9" stays in force for the last delta.
    auto produced = produce({ R"({"type":"text_delta","delta":"a"})", R"({"type":"flow_start","run_id":"w-9"})",
        R"({"type":"flow_start","run_id":5})", R"({"type":"text_delta","delta":"b"})" });
    ASSERT_EQ(produced.frames.size(), 2u);
    EXPECT_EQ(produced.frames[0], delta_frame("stream_f_1", "a"));
    EXPECT_EQ(produced.frames[1], delta_frame("w-9", "b"));
}

TEST(RestStreamFrames, ResponseFormatComesFromTheInputs)
{
    // Only a string member of an object is used; a number, an array or absent inputs fall back to
    // "text".
    EXPECT_EQ(response_format_of(Json { { "response_format", "markdown" } }), "markdown");
    EXPECT_EQ(response_format_of(Json { { "response_format", 3 } }), "text");
    EXPECT_EQ(response_format_of(Json::array({ "markdown" })), "text");
    EXPECT_EQ(response_format_of(std::nullopt), "text");
    EXPECT_TRUE(contains_pipe("a|b"));
    EXPECT_FALSE(contains_pipe("ab"));
}

TEST(RestFlowOutcome, EventsReadFromTheWorkerStream)
{
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        Json output; // null: no output
        bool success;
        std::optional<std::string> error;
    };
    // Each part of the outcome has its own rule: the first string error stays, the latest
    // flow_output replaces or clears the output, and the latest flow_done decides success. That is
    // why true followed by 1 ends as false. A line nested too deeply also drops the output read
    // before it.
    std::vector<Case> const cases = {
        { "node error then success keeps the error",
            { R"({"type":"node_error","error":"first"})", R"({"type":"error","error":"second"})",
                R"({"type":"flow_done","success":true})" },
            nullptr, true, "first" },
        { "the second output wins", { R"({"type":"flow_output","output":1})", R"({"type":"flow_output","output":{"a":2}})" },
            { { "a", 2 } }, false, std::nullopt },
        { "a later output without the member clears it", { R"({"type":"flow_output","output":1})", R"({"type":"flow_output"})" },
            nullptr, false, std::nullopt },
        { "success must be the boolean true", { R"({"type":"flow_done","success":true})", R"({"type":"flow_done","success":1})" },
            nullptr, false, std::nullopt },
        { "non-string errors and junk are skipped", { R"({"type":"error","error":3})", "{", R"({"type":"node_error"})" },
            nullptr, false, std::nullopt },
        { "an output as deep as a request may carry is read, in its event",
            { R"({"type":"flow_output","output":)" + arrays(zolta::json::MAX_NESTING_DEPTH) + "}", R"({"type":"flow_done","success":true})" },
            Json::parse(arrays(zolta::json::MAX_NESTING_DEPTH)), true, std::nullopt },
        { "a line past the worker's room fails the run, and nothing after it is read",
            { R"({"type":"flow_output","output":1})", R"({"type":"flow_output","output":)" + arrays(zolta::WORKER_JSON_MAX_DEPTH) + "}",
                R"({"type":"flow_done","success":true})" },
            nullptr, false, "The run's output could not be read: recursion limit exceeded" },
    };
    for (auto const& entry : cases) {
        FlowStreamOutcome outcome;
        for (auto const& line : entry.lines) {
            // Any answer but Continue means that reading is over. Going on would let the flow_done
            // after an unreadable line mark the run as successful.
            if (apply_flow_event_line(outcome, line) != zolta::ReadControl::Continue)
                break;
        }
        // A missing output is compared as JSON null, so this check does not tell it from an output
        // that is itself null.
        EXPECT_EQ(outcome.output.value_or(nullptr), entry.output) << entry.name;
        EXPECT_EQ(outcome.success, entry.success) << entry.name;
        EXPECT_EQ(outcome.error, entry.error) << entry.name;
    }
}
