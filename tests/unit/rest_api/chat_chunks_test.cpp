/*
 * Exercises ChatChunkStream through its four ways in: worker events one by one, the end of the
 * worker's stream, a whole completion, and the question whether it has finished. Most tests feed
 * raw event texts through relay_all, decode the resulting server-sent-event frames with data_of,
 * and then compare JSON instead of bytes. One stream object remembers its identity, whether a role
 * and a finish were seen, and whether it has ended, so the order of calls matters and each
 * scenario builds its own stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rest_api/chat_chunks.h"

using namespace zolta::rest_api;
using Json = nlohmann::json;

namespace {

// The data of each frame: its JSON, or the text "[DONE]". A frame of another shape fails the test.
std::vector<Json> data_of(std::vector<std::string> const& frames)
{
    std::vector<Json> values;
    for (auto const& frame : frames) {
        EXPECT_TRUE(frame.starts_with("data: ") && frame.ends_with("\n\n")) << frame;
        // Cuts the six bytes of "data: " and the two closing newlines, eight in all: the 14 bytes
        // of "data: [DONE]\n\n" leave the 6 bytes "[DONE]".
        std::string const data = frame.substr(6, frame.size() - 8);
        EXPECT_EQ(data.find('\n'), std::string::npos) << frame;
        // Parsing runs with exceptions off, so broken JSON becomes a discarded value that fails
        // the caller's comparisons instead of throwing out of the test.
        values.push_back(data == "[DONE]" ? Json("[DONE]") : Json::parse(data, nullptr, false));
    }
    return values;
}

// Feeds events in order and gathers their frames, stopping after the first step that reports the
// end; later events never reach the stream. `finished` holds the flag of the last event handled
// and stays untouched when there are no events.
std::vector<std::string> relay_all(ChatChunkStream& stream, std::vector<std::string> const& events, bool* finished = nullptr)
{
    std::vector<std::string> frames;
    for (auto const& data : events) {
        auto step = stream.relay_event(data);
        frames.insert(frames.end(), step.frames.begin(), step.frames.end());
        if (finished)
            *finished = step.finished;
        if (step.finished)
            break;
    }
    return frames;
}

// Builds a well-formed worker chunk with a single choice. The defaults "w-1", 1700 and "web-gpt"
// are the identity that the relay test expects on every chunk, and a null finish reason means that
// the answer goes on.
Json worker_chunk(Json delta, Json finish_reason = nullptr, std::string id = "w-1")
{
    return { { "id", id }, { "object", "chat.completion.chunk" }, { "created", 1700 }, { "model", "web-gpt" },
        { "choices", Json::array({ { { "index", 0 }, { "delta", std::move(delta) }, { "finish_reason", std::move(finish_reason) } } }) } };
}

// Joins the text of choice 0 only. The "[DONE]" string and error objects have no choices and are
// passed over, and a delta without content, such as a role or finish chunk, adds nothing. A chunk
// that has choices must have at least one.
std::string joined_content(std::vector<Json> const& chunks)
{
    std::string text;
    for (auto const& chunk : chunks) {
        if (chunk.is_object() && chunk.contains("choices"))
            text += chunk["choices"][0]["delta"].value("content", "");
    }
    return text;
}

// Takes answer chunks and "[DONE]" only: an error frame has no id, model or created to compare.
void expect_one_identity(std::vector<Json> const& chunks, Json const& id, Json const& model, Json const& created)
{
    for (auto const& chunk : chunks) {
        if (chunk == "[DONE]")
            continue;
        EXPECT_EQ(chunk["object"], "chat.completion.chunk") << chunk;
        EXPECT_EQ(chunk["id"], id) << chunk;
        EXPECT_EQ(chunk["model"], model) << chunk;
        EXPECT_EQ(chunk["created"], created) << chunk;
    }
}

}

TEST(ChatChunkStream, RelaysTheWorkersChunksUnderOneIdentity)
{
    ChatChunkStream stream("asked-model");
    bool finished = false;
    // This chunk disagrees with the first one on all three identity members: another id, no model
    // and another creation time. The relayed chunk must still carry the values of the first.
    auto second = worker_chunk({ { "content", "lo" } }, nullptr, "other-id");
    second.erase("model");
    second["created"] = 99;
    // Six events go in, but relay_all stops at "[DONE]", so the "late" chunk is never handed over.
    // The five frames are the role, "Hel", "lo", the finish and "[DONE]".
    auto frames = relay_all(stream,
        { worker_chunk({ { "role", "assistant" }, { "content", "" } }).dump(), worker_chunk({ { "content", "Hel" } }).dump(),
            second.dump(), worker_chunk(Json::object(), "stop").dump(), "[DONE]", worker_chunk({ { "content", "late" } }).dump() },
        &finished);
    auto chunks = data_of(frames);
    EXPECT_TRUE(finished);
    ASSERT_EQ(chunks.size(), 5u);
    // The worker's own role chunk opens the stream; no second one is added.
    EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
    EXPECT_EQ(joined_content(chunks), "Hello");
    EXPECT_EQ(chunks[3]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(chunks[4], "[DONE]");
    expect_one_identity(chunks, "w-1", "web-gpt", 1700);
    // Nothing follows [DONE].
    EXPECT_TRUE(stream.finished());
    // Unlike the "late" chunk above, this one does reach the finished stream, which has to swallow
    // it by itself.
    EXPECT_TRUE(stream.relay_event(worker_chunk({ { "content", "x" } }).dump()).frames.empty());
}

TEST(ChatChunkStream, FillsInWhatTheWorkerLeftOut)
{
    struct Case {
        char const* name;
        std::vector<std::string> events;
        // Content deltas joined, finish reason of the last chunk, and the frames in all.
        std::string content;
        std::size_t frame_count;
    };
    // The counts include frames the stream adds. "Hi", stop and "[DONE]" are three events, and the
    // added role makes 4; "[DONE]" alone yields role, stop and "[DONE]", so 3. The last row also
    // shows that spaces around "[DONE]" do not matter.
    std::vector<Case> const cases = {
        { "no role: one is put first", { worker_chunk({ { "content", "Hi" } }).dump(), worker_chunk(Json::object(), "stop").dump(), "[DONE]" }, "Hi", 4 },
        { "no finish before [DONE]: a stop is added", { worker_chunk({ { "content", "Hi" } }).dump(), "[DONE]" }, "Hi", 4 },
        { "[DONE] alone: an empty but whole answer", { "[DONE]" }, "", 3 },
        { "bare choices get index, delta and finish_reason", { R"({"choices":[{"delta":{"content":"Hi"}},{}]})", " [DONE] " }, "Hi", 4 },
    };
    for (auto const& entry : cases) {
        ChatChunkStream stream("asked-model");
        bool finished = false;
        auto chunks = data_of(relay_all(stream, entry.events, &finished));
        EXPECT_TRUE(finished) << entry.name;
        // Fatal, because the checks below index from both ends and `size() - 2` would wrap on a
        // shorter list.
        ASSERT_EQ(chunks.size(), entry.frame_count) << entry.name;
        EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant") << entry.name;
        EXPECT_EQ(joined_content(chunks), entry.content) << entry.name;
        EXPECT_EQ(chunks[chunks.size() - 2]["choices"][0]["finish_reason"], "stop") << entry.name;
        EXPECT_EQ(chunks.back(), "[DONE]") << entry.name;
        for (auto const& chunk : chunks) {
            if (chunk == "[DONE]")
                continue;
            // Goes through all choices, not just the first: in the last row the second choice
            // arrives as an empty object and has to be filled in as well.
            for (auto const& choice : chunk["choices"]) {
                EXPECT_TRUE(choice.contains("index") && choice.contains("delta") && choice.contains("finish_reason"))
                    << entry.name << ": " << chunk;
            }
        }
    }

    // A worker that names no identity gets one of ours: an id, the requested model and a current time.
    ChatChunkStream stream("asked-model");
    // The identity is settled by the time the first frame goes out, so the id "late" in the second
    // event comes too late to replace the generated one.
    auto chunks = data_of(relay_all(stream, { R"({"choices":[{"delta":{"content":"a"}}]})", R"({"id":"late","choices":[]})", "[DONE]" }));
    ASSERT_FALSE(chunks.empty());
    auto const& id = chunks.front()["id"];
    ASSERT_TRUE(id.is_string());
    EXPECT_TRUE(id.get<std::string>().starts_with("chatcmpl-")) << id;
    // The time comes from the clock, so only a lower bound can be checked; it rules out zero and
    // small placeholder values.
    EXPECT_GT(chunks.front()["created"].get<std::int64_t>(), 1'600'000'000);
    expect_one_identity(chunks, id, "asked-model", chunks.front()["created"]);
}

TEST(ChatChunkStream, FailuresEndWithAnErrorFrameAndDone)
{
    struct Case {
        char const* name;
        std::vector<std::string> events;
        Json error;
    };
    // An error object passes through unchanged, without an added type, while a bare text or
    // unreadable data is wrapped in an object with the type "server_error".
    std::vector<Case> const cases = {
        { "the worker's error object is passed on", { worker_chunk({ { "content", "Hi" } }).dump(), R"({"error":{"message":"quota","code":"q"}})" },
            { { "message", "quota" }, { "code", "q" } } },
        { "an error text is wrapped", { R"({"error":"browser closed"})" }, { { "message", "browser closed" }, { "type", "server_error" } } },
        { "data that is not JSON", { worker_chunk({ { "content", "Hi" } }).dump(), "{cut" },
            { { "message", "error decoding response body" }, { "type", "server_error" } } },
        { "data that is no object", { "[1,2]" }, { { "message", "error decoding response body" }, { "type", "server_error" } } },
    };
    for (auto const& entry : cases) {
        ChatChunkStream stream("m");
        bool finished = false;
        auto chunks = data_of(relay_all(stream, entry.events, &finished));
        EXPECT_TRUE(finished) << entry.name;
        // Some rows send content before they fail and others fail at once, so the number of frames
        // differs; only the last two, the error and "[DONE]", are fixed.
        ASSERT_GE(chunks.size(), 2u) << entry.name;
        EXPECT_EQ(chunks[chunks.size() - 2], Json({ { "error", entry.error } })) << entry.name;
        EXPECT_EQ(chunks.back(), "[DONE]") << entry.name;
        // The failure has already closed the stream, so its end must not produce a second error or
        // "[DONE]".
        EXPECT_TRUE(stream.end_of_stream(std::nullopt).frames.empty()) << entry.name;
    }
}

TEST(ChatChunkStream, AStreamThatEndsEarly)
{
    // Cut before the finish: the client must not take the part for the whole answer.
    ChatChunkStream cut("m");
    // The frames are not needed here. The call only brings the stream to the state "text sent, no
    // finish reason seen".
    relay_all(cut, { worker_chunk({ { "content", "Hi" } }).dump() });
    auto cut_end = data_of(cut.end_of_stream(std::string("error reading response body: connection reset")).frames);
    ASSERT_EQ(cut_end.size(), 2u);
    EXPECT_EQ(cut_end[0]["error"]["message"], "error reading response body: connection reset");
    EXPECT_EQ(cut_end[1], "[DONE]");

    // No event and no reason for the end: the stream has to supply its own message instead of
    // passing off silence as an empty answer.
    ChatChunkStream silent("m");
    auto silent_end = data_of(silent.end_of_stream(std::nullopt).frames);
    ASSERT_EQ(silent_end.size(), 2u);
    EXPECT_EQ(silent_end[0]["error"]["message"], "The worker's stream ended before the answer was complete");

    // Cut after the finish: the answer is whole and only its [DONE] was missing.
    ChatChunkStream whole("m");
    // The finish reason here is "length", which shows that a reason other than "stop" also makes
    // the answer complete.
    relay_all(whole, { worker_chunk({ { "content", "Hi" } }).dump(), worker_chunk(Json::object(), "length").dump() });
    auto whole_end = whole.end_of_stream(std::nullopt);
    EXPECT_TRUE(whole_end.finished);
    EXPECT_EQ(whole_end.frames, std::vector<std::string> { std::string(SSE_DONE_FRAME) });
}

TEST(ChatChunkStream, AWholeCompletionBecomesItsChunks)
{
    // Choice 1 covers the gaps: its empty text must yield no content chunk, and its null finish
    // reason must come out as "stop".
    Json const completion = {
        { "id", "chatcmpl-9" }, { "object", "chat.completion" }, { "created", 5 }, { "model", "web-gpt" },
        { "choices", Json::array({
            { { "index", 0 }, { "finish_reason", "stop" }, { "message", { { "role", "assistant" }, { "content", "Xin chào — ổn" } } } },
            { { "index", 1 }, { "finish_reason", nullptr }, { "message", { { "role", "assistant" }, { "content", "" } } } },
        }) },
    };
    ChatChunkStream stream("asked");
    auto frames = stream.from_completion(completion);
    ASSERT_TRUE(frames);
    auto chunks = data_of(*frames);
    // Choice 0: role, content, finish. Choice 1 has no text: role and finish only.
    ASSERT_EQ(chunks.size(), 6u);
    EXPECT_EQ(chunks[0]["choices"][0]["delta"], Json({ { "content", "" }, { "role", "assistant" } }));
    EXPECT_EQ(chunks[1]["choices"][0]["delta"], Json({ { "content", "Xin chào — ổn" } }));
    EXPECT_EQ(chunks[2]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(chunks[2]["choices"][0]["delta"], Json::object());
    // Each chunk carries a single choice at position 0, so only the index member tells which
    // choice of the completion it belongs to.
    EXPECT_EQ(chunks[3]["choices"][0]["index"], 1);
    EXPECT_EQ(chunks[4]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(chunks[5], "[DONE]");
    expect_one_identity(chunks, "chatcmpl-9", "web-gpt", 5);
    EXPECT_TRUE(stream.finished());

    // An array, an empty list of choices and an object without choices are all refused with an
    // empty result, not turned into an empty answer.
    for (Json const& not_a_completion : { Json::array(), Json({ { "choices", Json::array() } }), Json({ { "error", "busy" } }) })
        EXPECT_FALSE(ChatChunkStream("m").from_completion(not_a_completion)) << not_a_completion;
}
