#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "rest_server_fixture.h"
#include "support/document_budget_limit.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

// What REST runs hold of the budget of documents from outside while others hold it too: a streamed run's text is
// never cut for want of room (what it keeps waits for room where it may, never on the event loop), and however many
// runs go at once, the budget holds its limit and what one caller took past it.

using namespace zolta;
using Json = nlohmann::json;

namespace {

constexpr std::size_t RUN_MEMORY_MIB = 1024 * 1024;

Json run_memory_node(std::string id, std::string type, Json params = Json::object())
{
    return { { "id", std::move(id) }, { "type", std::move(type) }, { "params", std::move(params) } };
}

Json text_deltas(int count, std::size_t bytes)
{
    Json list = Json::array();
    for (int index = 0; index < count; ++index)
        list.push_back(std::string(bytes, static_cast<char>('a' + index % 26)));
    return list;
}

class RunMemoryTest : public ServingRestServerFixture {
protected:
    // A run of `flow` without inputs, by `route` ("run", or "stream" for its streamed form).
    std::string run_request(std::string const& flow, std::string_view route = "stream") const
    {
        auto const port = api->listening_port().value_or(0);
        return fmt::format("POST /api/v1/flows/{}/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\n\r\n{{}}",
            flow, route, port);
    }

    // The runs of the worker whose ids begin with `prefix` and that are still running.
    std::vector<std::string> running(std::string_view prefix)
    {
        std::vector<std::string> ids;
        auto runs = state->worker_client().get("/runner/runs");
        if (!runs)
            return ids;
        for (auto const& run : Json::parse(runs->body).value("runs", Json::array())) {
            if (run.value("run_id", "").starts_with(prefix) && run.value("status", "") == "running")
                ids.push_back(run["run_id"].get<std::string>());
        }
        return ids;
    }

    void confirm_pause(std::string const& run_id)
    {
        (void)state->worker_client().post_json("/runner/signal/" + run_id, { { "signal", "confirm_human_pause" } });
    }
};

// The text deltas of a stream's frames, in order.
std::vector<std::size_t> streamed_delta_sizes(std::string_view body)
{
    std::vector<std::size_t> sizes;
    while (!body.empty()) {
        auto const end = body.find("\n\n");
        if (end == std::string_view::npos)
            break;
        auto const frame = body.substr(0, end);
        body.remove_prefix(end + 2);
        if (!frame.starts_with("data: {"))
            continue;
        auto const chunk = Json::parse(frame.substr(6), nullptr, false);
        if (chunk.is_object() && chunk.contains("choices")) {
            auto const& delta = chunk["choices"][0]["delta"];
            if (delta.contains("content"))
                sizes.push_back(delta["content"].get_ref<std::string const&>().size());
        }
    }
    return sizes;
}

// The body of a chunked answer read so far (its head first), without the chunks' size lines.
std::string dechunked(std::string_view answer)
{
    answer.remove_prefix(answer.find("\r\n\r\n") + 4);
    std::string body;
    while (true) {
        auto const line_end = answer.find("\r\n");
        if (line_end == std::string_view::npos)
            break;
        auto const size = std::stoul(std::string(answer.substr(0, line_end)), nullptr, 16);
        answer.remove_prefix(line_end + 2);
        if (size == 0)
            break;
        body.append(answer.substr(0, size));
        answer.remove_prefix(std::min(answer.size(), size + 2));
    }
    return body;
}

}

TEST_F(RunMemoryTest, AStreamedRunsTextIsNeverCutWhileAnotherHoldsThePastTheLimitShare)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    DocumentBudgetLimit const budget(8 * RUN_MEMORY_MIB);
    auto holder = std::make_unique<DocumentMemory>();
    ASSERT_EQ(holder->take(9 * RUN_MEMORY_MIB, RoomWait::Never), Room::Granted);

    // Four hundred small deltas while the other caller holds past the limit: what the stream keeps of them waits
    // for room when it needs some, away from the event loop, and the stream goes on once the other caller lets go.
    write_user_flow("small-deltas", { { "id", "small-deltas" }, { "nodes", Json::array({ run_memory_node("t", "standin_text", { { "deltas", text_deltas(400, 1024) } }) }) } });
    auto streamed = std::async(std::launch::async, [this] { return post_json("/api/v1/flows/small-deltas/stream", Json::object()); });
    while (document_budget().waiting() == 0 && streamed.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
    }
    holder.reset();
    auto const small = streamed.get();
    ASSERT_EQ(small.status, 200) << small.body.substr(0, 300);
    EXPECT_EQ(small.body.find("\"error\""), std::string::npos) << small.body.substr(small.body.size() - std::min<std::size_t>(small.body.size(), 400));
    EXPECT_EQ(streamed_delta_sizes(small.body), std::vector<std::size_t>(400, 1024));
    EXPECT_TRUE(small.body.ends_with("data: [DONE]\n\n"));

    // Three megabytes of deltas, past the run's small share, sent once another caller holds past the limit: the text
    // waits for room, away from the event loop, and goes on once the room comes; nothing is cut.
    constexpr int LARGE_DELTAS = 192;
    constexpr std::size_t LARGE_DELTA_BYTES = 16 * 1024;
    write_user_flow("large-deltas",
        { { "id", "large-deltas" },
            { "nodes",
                Json::array({ run_memory_node("first", "standin_text", { { "deltas", { "first" } } }), run_memory_node("pause", "standin_pause"),
                    run_memory_node("rest", "standin_text", { { "deltas", text_deltas(LARGE_DELTAS, LARGE_DELTA_BYTES) } }) }) } });
    auto client = RawConnection::open(api->listening_port().value_or(0));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(run_request("large-deltas")));
    auto const first = client->read_until("\"content\":\"first\"", EVENT_PATIENCE);
    ASSERT_TRUE(first) << "the stream did not begin";
    auto const paused = running("stream_large-deltas_");
    ASSERT_EQ(paused.size(), 1u);

    holder = std::make_unique<DocumentMemory>();
    ASSERT_EQ(holder->take(9 * RUN_MEMORY_MIB, RoomWait::Never), Room::Granted);
    confirm_pause(paused.front());
    std::optional<std::string> rest;
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (document_budget().waiting() == 0 && std::chrono::steady_clock::now() < deadline
        && !(rest = client->read_until("data: [DONE]\n\n", std::chrono::milliseconds(5)))) {
    }
    EXPECT_EQ(document_budget().waiting(), 1u) << "the stream's text did not wait for room";
    holder.reset();

    if (!rest)
        rest = client->read_until("data: [DONE]\n\n", EVENT_PATIENCE);
    ASSERT_TRUE(rest) << "the stream was cut";
    EXPECT_EQ(rest->find("\"error\""), std::string::npos) << rest->substr(rest->size() - std::min<std::size_t>(rest->size(), 400));
    auto const frames = dechunked(*first + *rest);
    auto const sizes = streamed_delta_sizes(frames);
    ASSERT_EQ(sizes.size(), LARGE_DELTAS + 1u);
    EXPECT_EQ(std::count(sizes.begin() + 1, sizes.end(), LARGE_DELTA_BYTES), LARGE_DELTAS);
}

TEST_F(RunMemoryTest, HoweverManyRunsGoAtOnceOneCallerHoldsPastTheLimit)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    constexpr std::size_t LIMIT = 16 * RUN_MEMORY_MIB;
    DocumentBudgetLimit const budget(LIMIT);
    // Each run echoes its inputs as its output, one line of under a megabyte whose values take some twelve: a long
    // list of small numbers. The run holds them until it ends, after a pause.
    write_user_flow("echo", { { "id", "echo" }, { "nodes", Json::array({ run_memory_node("echo", "standin_echo"), run_memory_node("pause", "standin_pause") }) } });
    std::string items = "[0";
    while (items.size() < 3 * RUN_MEMORY_MIB / 4)
        items += ",0";
    items += "]";
    auto const body = fmt::format(R"({{"inputs":{{"items":{}}}}})", items);
    constexpr int RUNS = 3;
    std::vector<std::future<zolta::HttpResponse>> runs;
    for (int index = 0; index < RUNS; ++index) {
        runs.push_back(std::async(std::launch::async, [&] {
            auto built = request(zolta::HttpMethod::Post, "/api/v1/flows/echo/run");
            built.set_header("Content-Type", "application/json");
            built.body = body;
            return send(built);
        }));
    }
    auto const all_answered = [&] {
        return std::ranges::all_of(runs, [](auto const& run) { return run.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    };

    // The first run's output fits, the second's goes past the limit; the third waits for room for its own, in line,
    // holding at most its small share: the budget holds its limit, what one caller took past it and what the others
    // hold.
    constexpr std::size_t ONE_CALLER = 14 * RUN_MEMORY_MIB;
    constexpr std::size_t BOUND = LIMIT + ONE_CALLER + (RUNS - 2) * SMALL_DOCUMENT_BYTES;
    std::size_t most = 0;
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (document_budget().waiting() < RUNS - 2 && most <= BOUND && !all_answered() && std::chrono::steady_clock::now() < deadline) {
        most = std::max(most, document_budget().held());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    most = std::max(most, document_budget().held());
    EXPECT_LE(most, BOUND) << "more than one caller went past the limit";
    EXPECT_EQ(document_budget().waiting(), RUNS - 2u);

    // The runs end one after another as their pauses are confirmed, each once it holds its output.
    while (!all_answered() && std::chrono::steady_clock::now() < deadline) {
        for (auto const& run_id : running("api_echo_"))
            confirm_pause(run_id);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        most = std::max(most, document_budget().held());
    }
    EXPECT_LE(most, BOUND);
    for (auto& run : runs) {
        auto const reply = run.get();
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        auto const answer = body_of(reply);
        EXPECT_EQ(answer["success"], true) << answer.value("error", Json()).dump();
        EXPECT_EQ(answer["output"]["vars"]["items"].size(), (items.size() - 1) / 2);
    }
    EXPECT_EQ(document_budget().held(), 0u);
}

TEST_F(RunMemoryTest, ARunWhoseClientGoesWhileItWaitsForRoomLeavesTheLineAtOnce)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    DocumentBudgetLimit const budget(8 * RUN_MEMORY_MIB);
    // A flow past a caller's small share: reading it needs room, which another caller holds past the limit.
    Json nodes = Json::array();
    for (int index = 0; index < 48; ++index)
        nodes.push_back(run_memory_node("n" + std::to_string(index), "type", { { "text", std::string(64 * 1024, 'x') } }));
    write_user_flow("large", { { "id", "large" }, { "nodes", std::move(nodes) } });
    for (std::string_view route : { "run", "stream" }) {
        SCOPED_TRACE(route);
        DocumentMemory holder;
        ASSERT_EQ(holder.take(9 * RUN_MEMORY_MIB, RoomWait::Never), Room::Granted);
        auto client = RawConnection::open(api->listening_port().value_or(0));
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(run_request("large", route)));
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (document_budget().waiting() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(document_budget().waiting(), 1u);
        // The client leaves as one that gives up does: its connection is reset.
        client->abort();
        auto const gone_by = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        auto const left = [&] { return document_budget().waiting() == 0 && document_budget().held() == holder.held(); };
        while (!left() && std::chrono::steady_clock::now() < gone_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(document_budget().waiting(), 0u) << "the run stayed in line for a client that has gone";
        EXPECT_EQ(document_budget().held(), holder.held()) << "what the run took was not given back";
    }
}
