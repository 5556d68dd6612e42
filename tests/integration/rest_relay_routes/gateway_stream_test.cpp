#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "net/sse_reader.h"
#include "relay_routes_fixture.h"
#include "rest_api/route_table.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// What a streaming client received: the head, the raw body, and each event's data (JSON, or the text
// "[DONE]"; data that is not JSON is kept as text).
struct StreamedReply {
    int status { 0 };
    std::vector<HttpHeader> head;
    std::string raw;
    std::vector<Json> events;
    std::optional<HttpError> error;

    std::optional<std::string> header(std::string_view name) const
    {
        for (auto const& header : head) {
            if (equals_ignoring_ascii_case(header.name, name))
                return header.value;
        }
        return std::nullopt;
    }

    std::vector<Json> chunks() const
    {
        std::vector<Json> found;
        for (auto const& event : events) {
            if (event.is_object() && event.contains("choices"))
                found.push_back(event);
        }
        return found;
    }

    std::string content() const
    {
        std::string text;
        for (auto const& chunk : chunks())
            text += chunk["choices"][0]["delta"].value("content", "");
        return text;
    }
};

class GatewayStreamTest : public GatewayFixture {
protected:
    static std::string chat_body(std::string const& message, bool stream = true)
    {
        return Json({ { "model", "gpt-web" }, { "stream", stream }, { "messages", Json::array({ { { "role", "user" }, { "content", message } } }) } })
            .dump();
    }

    // Posts a chat request and reads the answer as a stream; `keep_reading` decides after each event whether
    // the client stays.
    StreamedReply stream_chat(std::string const& body, std::function<bool(StreamedReply const&)> const& keep_reading = {},
        std::function<bool(int, std::vector<HttpHeader> const&)> const& on_head = {})
    {
        auto built = request(HttpMethod::Post, "/v1/chat/completions", keyed({ { "Content-Type", "application/json" } }));
        built.body = body;
        StreamedReply received;
        SseReader reader;
        auto reply = http_send_streaming(
            built,
            [&](int status, std::vector<HttpHeader> const& headers) {
                received.status = status;
                received.head = headers;
                return on_head && !on_head(status, headers) ? ReadControl::Stop : ReadControl::Continue;
            },
            [&](std::string_view chunk) {
                received.raw.append(chunk);
                return reader.feed(chunk, [&](SseEvent const& event) {
                    auto parsed = Json::parse(event.data, nullptr, false);
                    received.events.push_back(parsed.is_discarded() ? Json(event.data) : parsed);
                    return !keep_reading || keep_reading(received) ? ReadControl::Continue : ReadControl::Stop;
                });
            });
        if (reply) {
            received.status = reply->status;
            if (!reply->is_success())
                received.raw = reply->body;
        } else {
            received.error = reply.error();
        }
        return received;
    }

    // How the stand-in's stream of that chat id ended: "done", "stopped" or "error".
    std::string standin_stream_end(std::string const& id)
    {
        auto ended = worker_run_end(id);
        EXPECT_EQ(ended.status, 200) << ended.body;
        return body_of(ended).value("status", "<none>");
    }

    // A chat whose worker holds back even the head of its answer, for a minute: a chat that ends well before is
    // one whose wait was let go of.
    static constexpr char const* HEAD_HELD_BACK = "hello #standin:head_delay_ms=60000";

    std::size_t chat_jobs() { return body_of(call_worker(HttpMethod::Get, "/v1/chat/jobs"))["data"].size(); }

    // The id of the chat the worker received after it had `jobs_before` chat jobs: it has the request once it has
    // made its chat job.
    std::string wait_for_chat_job(std::size_t jobs_before)
    {
        while (true) {
            auto jobs = body_of(call_worker(HttpMethod::Get, "/v1/chat/jobs"))["data"];
            if (jobs.size() > jobs_before)
                return jobs.back()["result"]["id"].get<std::string>();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The worker's job for a chat whose client left (or whose application quit) at `left` was stopped, and soon:
    // an agent that gives up on a chat frees the worker within a couple of seconds, however busy the machine.
    void expect_stopped_within_leave_bound(std::string const& chat_id, std::chrono::steady_clock::time_point left)
    {
        auto ended = worker_run_end(chat_id);
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
        EXPECT_EQ(ended.status, 200) << ended.body;
        EXPECT_EQ(body_of(ended).value("status", ""), "stopped");
        EXPECT_LT(took, scaled(std::chrono::seconds(2))) << "the worker's job ended " << took.count() << " ms after";
    }

    // A whole stream as OpenAI clients expect it: every frame "data: ...\n\n", the role first, one identity,
    // a finish, then [DONE].
    static void expect_whole_stream(StreamedReply const& reply, std::string const& name)
    {
        EXPECT_EQ(reply.status, 200) << name;
        EXPECT_TRUE(reply.header("content-type").value_or("").starts_with("text/event-stream")) << name;
        ASSERT_FALSE(reply.events.empty()) << name;
        EXPECT_EQ(reply.events.back(), "[DONE]") << name;
        auto chunks = reply.chunks();
        ASSERT_GE(chunks.size(), 2u) << name;
        EXPECT_EQ(chunks.size() + 1, reply.events.size()) << name << ": " << reply.raw;
        EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant") << name;
        EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop") << name;
        for (auto const& chunk : chunks) {
            EXPECT_EQ(chunk["object"], "chat.completion.chunk") << name;
            EXPECT_EQ(chunk["id"], chunks.front()["id"]) << name;
            EXPECT_EQ(chunk["model"], chunks.front()["model"]) << name;
            EXPECT_EQ(chunk["created"], chunks.front()["created"]) << name;
        }
    }
};

}

TEST_F(GatewayStreamTest, TheWorkersStreamIsRelayedChunkByChunk)
{
    struct Case {
        char const* name;
        std::string markers;
    };
    // The stand-in's frames in one piece, one byte at a time (lines and characters split), with CRLF line ends,
    // and with pauses between them.
    std::vector<Case> const cases = {
        { "whole frames", "" },
        { "one byte at a time", " #standin:chunk_bytes=1" },
        { "CRLF line ends", " #standin:crlf" },
        { "pauses between frames", " #standin:event_delay_ms=5" },
    };
    for (auto const& entry : cases) {
        std::string const message = "Xin chào, thế giới — hello there" + entry.markers;
        auto reply = stream_chat(chat_body(message));
        expect_whole_stream(reply, entry.name);
        EXPECT_EQ(reply.content(), "Stand-in answer to: " + message) << entry.name;
        EXPECT_EQ(reply.header("x-zolta-flow").value_or(""), "gpt-web") << entry.name;
        EXPECT_EQ(reply.header("cache-control").value_or(""), "no-cache") << entry.name;
        // Every frame of the gateway is one data line and a blank line, whatever the worker's line ends were.
        EXPECT_EQ(reply.raw.find('\r'), std::string::npos) << entry.name;
        EXPECT_TRUE(reply.raw.starts_with("data: {")) << entry.name;
        EXPECT_TRUE(reply.raw.ends_with("\n\ndata: [DONE]\n\n")) << entry.name;

        auto const chunks = reply.chunks();
        EXPECT_EQ(chunks.front()["model"], "gpt-web") << entry.name;
        EXPECT_EQ(standin_stream_end(chunks.front()["id"].get<std::string>()), "done") << entry.name;
        auto received = last_worker_request()["body"];
        EXPECT_EQ(received["stream"], true) << entry.name;
    }
}

TEST_F(GatewayStreamTest, AWholeAnswerFromTheWorkerBecomesAStream)
{
    Json const completion = { { "id", "chatcmpl-json" }, { "object", "chat.completion" }, { "created", 42 }, { "model", "web-gpt" },
        { "choices", Json::array({ { { "index", 0 }, { "finish_reason", "stop" },
                         { "message", { { "role", "assistant" }, { "content", "Một câu trả lời đầy đủ." } } } } }) } };
    script_worker("/v1/chat/completions", Json::array({ { { "body", completion }, { "headers", { { "x-zolta-flow", "flow-json" } } } } }));
    auto reply = stream_chat(chat_body("hi"));
    expect_whole_stream(reply, "whole answer");
    EXPECT_EQ(reply.content(), "Một câu trả lời đầy đủ.");
    EXPECT_EQ(reply.chunks().front()["id"], "chatcmpl-json");
    EXPECT_EQ(reply.chunks().front()["created"], 42);
    EXPECT_EQ(reply.header("x-zolta-flow").value_or(""), "flow-json");

    // Without "stream": true the same answer stays one JSON document.
    script_worker("/v1/chat/completions", Json::array({ { { "body", completion } } }));
    for (std::string const& body : { chat_body("hi", false), std::string(R"({"stream":"true","messages":[]})") }) {
        auto whole = send_keyed(HttpMethod::Post, "/v1/chat/completions", body);
        EXPECT_EQ(whole.status, 200) << body;
        EXPECT_TRUE(whole.header("content-type").value_or("").starts_with("application/json")) << body;
    }
}

TEST_F(GatewayStreamTest, FailuresBeforeTheFirstByteKeepTheirStatusAndJson)
{
    struct Case {
        char const* name;
        Json scripted;
        int status;
        std::string body;
        std::optional<std::string> flow;
    };
    std::vector<Case> const cases = {
        { "the worker's error status and JSON",
            { { "status", 429 }, { "body", { { "error", { { "message", "busy" } } } } }, { "headers", { { "x-zolta-flow", "flow-a" } } } },
            429, R"({"error":{"message":"busy"}})", "flow-a" },
        { "an error status without JSON", { { "status", 500 }, { "text", "Internal error" } }, 502,
            R"({"error":"error decoding response body"})", std::nullopt },
        { "a 2xx answer that is not JSON", { { "text", "hello" } }, 502, R"({"error":"error decoding response body"})", std::nullopt },
        { "a 2xx JSON error", { { "body", { { "error", { { "message", "quota reached" } } } } } }, 502, R"({"error":"quota reached"})",
            std::nullopt },
        { "a 2xx JSON that is no completion", { { "body", { { "object", "list" } } } }, 502,
            R"({"error":"The worker's answer holds no chat completion"})", std::nullopt },
        { "an error status with an event stream", { { "status", 503 }, { "text", "data: {}\n\n" }, { "content_type", "text/event-stream" } },
            502, R"({"error":"error decoding response body"})", std::nullopt },
    };
    for (auto const& entry : cases) {
        script_worker("/v1/chat/completions", Json::array({ entry.scripted }));
        auto reply = stream_chat(chat_body("hi"));
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        EXPECT_EQ(reply.raw, entry.body) << entry.name;
        EXPECT_TRUE(reply.header("content-type").value_or("").starts_with("application/json")) << entry.name;
        EXPECT_EQ(reply.header("x-zolta-flow"), entry.flow) << entry.name;
    }

    // The refusals of every gateway request come first, streamed or not.
    ASSERT_TRUE(state->ai_api_enabled().set(false));
    EXPECT_EQ(stream_chat(chat_body("hi")).status, 403);
    ASSERT_TRUE(state->ai_api_enabled().set(true));
    EXPECT_EQ(stream_chat(R"({"stream":true,"messages":)").status, 400);

    ensure_worker = [](WorkerState&) { return Result<void> {}; };
    worker->stop();
    auto unreachable = stream_chat(chat_body("hi"));
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_TRUE(Json::parse(unreachable.raw, nullptr, false).value("error", "").starts_with("error sending request: "))
        << unreachable.raw;
}

TEST_F(GatewayStreamTest, FailuresAfterTheFirstByteEndWithAnErrorFrame)
{
    struct Case {
        char const* name;
        std::string markers;
        std::optional<Json> scripted;
        std::string error_start;
    };
    std::string const cut_message = "The worker's stream ended before the answer was complete";
    std::vector<Case> const cases = {
        { "the worker sends an error frame", "#standin:fail=browser_closed", std::nullopt, "browser_closed" },
        { "the worker's connection breaks off", "#standin:abort_after=2", std::nullopt, "error reading response body" },
        { "the worker ends before its finish", "#standin:end_after=3", std::nullopt, cut_message },
        { "the worker sends data that is not JSON", "",
            Json { { "text", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {broken\n\n" }, { "content_type", "text/event-stream" } },
            "error decoding response body" },
    };
    for (auto const& entry : cases) {
        if (entry.scripted)
            script_worker("/v1/chat/completions", Json::array({ *entry.scripted }));
        auto reply = stream_chat(chat_body("one two three four five six " + entry.markers));
        EXPECT_EQ(reply.status, 200) << entry.name;
        ASSERT_GE(reply.events.size(), 3u) << entry.name << ": " << reply.raw;
        EXPECT_EQ(reply.events.back(), "[DONE]") << entry.name;
        auto const& failure = reply.events[reply.events.size() - 2];
        EXPECT_TRUE(failure["error"].value("message", "").starts_with(entry.error_start)) << entry.name << ": " << failure;
        EXPECT_EQ(reply.events.front()["choices"][0]["delta"]["role"], "assistant") << entry.name;
        for (auto const& chunk : reply.chunks())
            EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null()) << entry.name;
    }

    // A stream cut right after its finish was whole: it only lacked its [DONE].
    script_worker("/v1/chat/completions",
        Json::array({ { { "text", "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
                                  "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n" },
            { "content_type", "text/event-stream; charset=utf-8" } } }));
    auto whole = stream_chat(chat_body("hi"));
    expect_whole_stream(whole, "cut after the finish");
    EXPECT_EQ(whole.content(), "ok");
}

TEST_F(GatewayStreamTest, HeadersGoOutAtOnceAndAClientThatLeavesStopsTheRelay)
{
    // The worker answers its head at once and then waits a long time before its first chunk: the client has
    // the gateway's head long before that.
    auto waiting = stream_chat(chat_body("hello #standin:delay_ms=60000"), {}, [](int, std::vector<HttpHeader> const&) { return false; });
    EXPECT_EQ(waiting.status, 200);
    EXPECT_TRUE(waiting.header("content-type").value_or("").starts_with("text/event-stream"));
    ASSERT_TRUE(waiting.error);
    EXPECT_EQ(waiting.error->kind, HttpErrorKind::Cancelled);

    // A client that leaves after the first words: the worker's stream is ended, not read to its end.
    std::string message = "#standin:event_delay_ms=20";
    for (int word = 0; word < 60; ++word)
        message += " word";
    auto left = stream_chat(chat_body(message), [](StreamedReply const& received) { return received.content().size() < 30; });
    ASSERT_TRUE(left.error);
    ASSERT_FALSE(left.chunks().empty());
    EXPECT_EQ(standin_stream_end(left.chunks().front()["id"].get<std::string>()), "stopped");
}

TEST_F(GatewayStreamTest, AStreamThatEndedWellLeavesItsWorkerConnectionOpen)
{
    // The worker ends each reply a moment after its [DONE]: a relay that stopped reading as soon as its client
    // had everything would cut the connection inside that moment, and the next chat would need a new one.
    constexpr std::size_t CHATS = 6;
    std::vector<std::string> ids;
    for (std::size_t chat = 0; chat < CHATS; ++chat) {
        auto reply = stream_chat(chat_body("one two three #standin:end_delay_ms=10"));
        expect_whole_stream(reply, "chat " + std::to_string(chat));
        if (!reply.chunks().empty())
            ids.push_back(reply.chunks().front()["id"].get<std::string>());
    }
    for (auto const& id : ids)
        EXPECT_EQ(standin_stream_end(id), "done") << "the relay cut the worker's reply short";
    std::set<int> connections;
    for (auto const& received : worker_requests()) {
        if (received["path"] == "/v1/chat/completions")
            connections.insert(received["client_port"].get<int>());
    }
    EXPECT_LE(connections.size(), CHATS / 2) << "the chats did not reuse their connections to the worker";
}

TEST_F(GatewayStreamTest, AStreamedChatRecoversFromAWorkerThatHasGone)
{
    restart_worker_when_checked();
    expect_whole_stream(stream_chat(chat_body("before")), "before");
    worker->stop();
    int const checks_before = ensure_calls.load();
    auto after = stream_chat(chat_body("after"));
    expect_whole_stream(after, "after");
    EXPECT_EQ(after.content(), "Stand-in answer to: after");
    EXPECT_EQ(ensure_calls.load(), checks_before + 1);
}

TEST_F(GatewayStreamTest, AClientThatLeavesOrQuittingEndsAWaitForTheWorkersHead)
{
    auto const table = rest_api::rest_route_table();
    auto const route = std::ranges::find_if(table.routes(),
        [](rest_api::RestRoute const& entry) { return entry.method == "POST" && entry.pattern == "/v1/chat/completions"; });
    ASSERT_NE(route, table.routes().end());

    struct Case {
        char const* name;
        std::function<void(std::stop_source&)> end_wait;
    };
    // Quitting comes last: it cannot be taken back.
    std::vector<Case> const cases = {
        { "the client leaves", [](std::stop_source& client) { client.request_stop(); } },
        { "the application quits", [this](std::stop_source&) { worker_calls.request_stop(); } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::size_t const jobs_before = chat_jobs();
        net::HttpRequest request;
        request.method = "POST";
        request.path = "/v1/chat/completions";
        request.body = chat_body(HEAD_HELD_BACK);
        std::stop_source client;
        request.client_gone = client.get_token();
        auto handler_context = context();
        auto answered = std::async(std::launch::async, [&] { return route->handler(handler_context, request); });

        std::string const chat_id = wait_for_chat_job(jobs_before);
        auto const left = std::chrono::steady_clock::now();
        entry.end_wait(client);
        expect_stopped_within_leave_bound(chat_id, left);
        ASSERT_EQ(answered.wait_for(EVENT_PATIENCE), std::future_status::ready);
        EXPECT_GE(answered.get().status, 500);
    }
}

// The same through the server, from a client that gives up on its chat and resets its connection: its stream is
// answered from the connection's loop, and the news that the client left comes from the connection itself.
TEST_F(GatewayStreamTest, AClientThatResetsItsConnectionEndsTheWorkersJobWhileItsHeadIsHeldBack)
{
    std::size_t const jobs_before = chat_jobs();
    auto const port = *api->listening_port();
    auto connection = RawConnection::open(port);
    ASSERT_TRUE(connection);
    std::string const body = chat_body(HEAD_HELD_BACK);
    ASSERT_TRUE(connection->send(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-api-key: {}\r\n"
                                             "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        port, API_KEY, body.size(), body)));

    std::string const chat_id = wait_for_chat_job(jobs_before);
    auto const left = std::chrono::steady_clock::now();
    connection->abort();
    expect_stopped_within_leave_bound(chat_id, left);
    EXPECT_TRUE(wait_for_status([&] { return api->long_requests().in_use() == 0; }));
}
