#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/url_text.h"
#include "support/standin_worker.h"
#include "support/timing_slack.h"
#include "worker/worker_client.h"
#include "worker/worker_protocol.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

class WorkerClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = StandinWorker::start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can
        // dereference m_worker without checking it.
        ASSERT_TRUE(started) << started.error();
        m_worker = std::move(*started);
    }

    WorkerClient client() const { return WorkerClient(m_worker->base_url(), m_worker->token()); }

    std::unique_ptr<StandinWorker> m_worker;
};

// A flow-run body whose flow carries the given stand-in script and nodes.
Json scripted_run_body(std::string const& run_id, Json script, Json nodes)
{
    // The script travels inside the flow itself, under "__standin", so a scripted run goes through
    // the same request path as a plain one.
    return {
        { "flow", { { "id", "flow-1" }, { "nodes", std::move(nodes) }, { "__standin", std::move(script) } } },
        { "run_id", run_id },
        { "source", "canvas" },
        { "keep_tab", false },
    };
}

// The deltas hold characters of two and three UTF-8 bytes, such as "à" and "ế". The
// chunk-splitting tests depend on that: with plain ASCII text no chunk border could fall inside a
// character.
Json const THREE_DELTA_TEXT_NODES = Json::array({
    { { "id", "greet" }, { "type", "standin_text" }, { "params", { { "deltas", { "Xin chào ", "thế giới — ", "ổn định ✓" } } } } },
    { { "id", "open" }, { "type", "open_url" } },
    { { "id", "done" }, { "type", "return" } },
});

// A run request, read for as long as the run takes.
HttpRequest run_request(WorkerClient const& client, Json const& body, std::stop_token stop = {})
{
    HttpRequest request = client.request(HttpMethod::Post, WORKER_RUN_PATH);
    request.set_json_body(body);
    // A default-constructed stop_token has no stop state, so a run started without one can't be
    // cancelled this way.
    request.stop = std::move(stop);
    return request;
}

// Keeps the lines beside the outcome rather than inside it, so the lines that came before a
// failure can still be checked.
struct CollectedStream {
    HttpResult<WorkerStreamOutcome> outcome;
    std::vector<std::string> lines;
};

CollectedStream collect_run(WorkerClient const& client, Json const& body, std::stop_token stop = {})
{
    std::vector<std::string> lines;
    auto outcome = WorkerClient::send_lines(run_request(client, body, std::move(stop)), [&](std::string_view line) {
        // Copies the text out of the view, since the lines are read after the callback has
        // returned.
        lines.emplace_back(line);
        return ReadControl::Continue;
    });
    return { std::move(outcome), std::move(lines) };
}

// The event lines without the timing member, which differs from run to run.
std::vector<Json> events_without_timing(std::vector<std::string> const& lines)
{
    std::vector<Json> events;
    for (auto const& line : lines) {
        // Throws on a line that is not JSON, so this helper suits only streams without a scripted
        // bad line.
        Json event = Json::parse(line);
        // Erasing a key that an object doesn't have does nothing, so events without a timing pass
        // unchanged.
        event.erase("duration_ms");
        events.push_back(std::move(event));
    }
    return events;
}

std::string run_status(WorkerClient const& client, std::string const& run_id)
{
    auto reply = client.get(fmt::format("/__standin/runs/{}/wait?timeout_ms={}", encode_path_segment(run_id), EVENT_PATIENCE.count()));
    if (!reply || !reply->is_success())
        return "unknown";
    return Json::parse(reply->body).value("status", "");
}

}

TEST_F(WorkerClientTest, TokenTravelsOnEveryRequestButTheStatusProbe)
{
    WorkerClient const right = client();
    // Differs from the other client only in its token, so a different answer on the same route can
    // only come from the token.
    WorkerClient const wrong(m_worker->base_url(), "not-the-token");

    EXPECT_TRUE(right.request(HttpMethod::Get, WORKER_STATUS_PATH).headers.empty());
    auto probe = right.get(WORKER_STATUS_PATH);
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(Json::parse(probe->body)["instance"], m_worker->instance());
    auto seen = right.get("/__standin/status-probe");
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(Json::parse(seen->body)["token_header"], false);

    struct Route {
        HttpMethod method;
        std::string path;
    };
    // The routes need not succeed. The signal goes to a run that doesn't exist, and any status but
    // 401 shows that the token was accepted.
    Route const routes[] = {
        { HttpMethod::Get, "/runner/runs" },
        { HttpMethod::Get, std::string(WORKER_AGENT_LAST_SEEN_PATH) },
        { HttpMethod::Post, worker_signal_path("no-such-run") },
        // A POST of the status path is no status probe.
        { HttpMethod::Post, std::string(WORKER_STATUS_PATH) },
    };
    for (auto const& route : routes) {
        auto with_token = WorkerClient::send([&] {
            auto request = right.request(route.method, route.path);
            request.set_json_body({ { "signal", "close" } });
            return request;
        }());
        ASSERT_TRUE(with_token) << route.path << ": " << with_token.error().message;
        EXPECT_NE(with_token->status, 401) << route.path;

        auto without_token = WorkerClient::send([&] {
            auto request = wrong.request(route.method, route.path);
            request.set_json_body({ { "signal", "close" } });
            return request;
        }());
        ASSERT_TRUE(without_token) << route.path;
        // For the POST of the status path this shows that the exemption hangs on method and path
        // together, not on the path alone.
        EXPECT_EQ(without_token->status, 401) << route.path;
    }
}

TEST_F(WorkerClientTest, TokenThatIsNoHeaderValueIsLeftOut)
{
    // A line break can't be part of a header value. The client then sends the request without the
    // header instead of failing, and the worker's 401 tells the caller.
    WorkerClient const broken(m_worker->base_url(), "line\nbreak");
    auto request = broken.request(HttpMethod::Get, "/runner/runs");
    EXPECT_TRUE(request.headers.empty());
    auto reply = WorkerClient::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 401);
}

TEST_F(WorkerClientTest, StreamSplitAtEveryByteGivesTheSameEvents)
{
    WorkerClient const worker = client();
    // The unshaped run is the reference: its events, with timings removed, are what every shaped
    // run below must reproduce.
    auto plain = collect_run(worker, scripted_run_body("plain", Json::object(), THREE_DELTA_TEXT_NODES));
    ASSERT_TRUE(plain.outcome) << plain.outcome.error().message;
    auto const expected = events_without_timing(plain.lines);
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(expected.back()["type"], "flow_done");

    // Chunks of one byte part each CR from its LF and cut every multi-byte character; the larger
    // sizes move the cuts to other places. Blank lines must be swallowed by the client, as parsing
    // an empty line would throw.
    Json const scripts[] = {
        { { "chunk_bytes", 1 } },
        { { "chunk_bytes", 1 }, { "crlf", true }, { "blank_lines", true } },
        { { "chunk_bytes", 2 }, { "crlf", true } },
        { { "chunk_bytes", 3 }, { "blank_lines", true } },
        { { "chunk_bytes", 7 } },
    };
    int run = 0;
    for (auto const& script : scripts) {
        // Each run gets its own id, "shaped-1" to "shaped-5", which is why the ids are set back to
        // "plain" before comparing.
        auto shaped = collect_run(worker, scripted_run_body("shaped-" + std::to_string(++run), script, THREE_DELTA_TEXT_NODES));
        ASSERT_TRUE(shaped.outcome) << script.dump() << ": " << shaped.outcome.error().message;
        EXPECT_FALSE(shaped.outcome->dropped_partial_line);
        auto events = events_without_timing(shaped.lines);
        for (auto& event : events) {
            if (event.contains("run_id"))
                event["run_id"] = "plain";
        }
        EXPECT_EQ(events, expected) << script.dump();
    }
}

TEST_F(WorkerClientTest, OneByteChunksReachTheReaderSplitInsideCharacters)
{
    // The reader above only proves something when the pieces it gets really cut characters apart.
    HttpRequest request = client().request(HttpMethod::Post, WORKER_RUN_PATH);
    request.set_json_body(scripted_run_body("pieces", { { "chunk_bytes", 1 } }, THREE_DELTA_TEXT_NODES));
    std::string received;
    int cuts_inside_characters = 0;
    // Goes below send_lines to see the raw chunks, before they are joined into lines.
    auto reply = http_send_streaming(request, [&](std::string_view chunk) {
        // UTF-8 continuation bytes have the form 10xxxxxx. "à" is C3 A0: a chunk starting with A0
        // gives 0x80 and counts, one starting with C3 gives 0xC0 and doesn't. The first chunk is
        // skipped because nothing precedes it that could have been cut.
        if (!received.empty() && (static_cast<unsigned char>(chunk.front()) & 0xC0) == 0x80)
            ++cuts_inside_characters;
        received.append(chunk);
        return ReadControl::Continue;
    });
    ASSERT_TRUE(reply) << reply.error().message;
    // No exact count is asked for, since small pieces may be joined on their way through the
    // connection.
    EXPECT_GT(cuts_inside_characters, 0);
    EXPECT_NE(received.find("thế giới"), std::string::npos);
}

TEST_F(WorkerClientTest, LastLineWithoutLineFeedIsDropped)
{
    auto collected = collect_run(client(), scripted_run_body("no-newline", { { "no_final_newline", true } }, THREE_DELTA_TEXT_NODES));
    ASSERT_TRUE(collected.outcome) << collected.outcome.error().message;
    EXPECT_TRUE(collected.outcome->dropped_partial_line);
    ASSERT_FALSE(collected.lines.empty());
    // The unterminated line was flow_done, so the event before it is the last one handed on. The
    // outcome is still a success, and only dropped_partial_line tells of the loss.
    EXPECT_EQ(Json::parse(collected.lines.back())["type"], "flow_output");
}

TEST_F(WorkerClientTest, BadLineIsHandedOnForTheCallerToRefuse)
{
    auto collected = collect_run(client(), scripted_run_body("bad-line", { { "bad_line", "not { Json" } }, THREE_DELTA_TEXT_NODES));
    ASSERT_TRUE(collected.outcome) << collected.outcome.error().message;
    ASSERT_GE(collected.lines.size(), 3u);
    // The client splits lines without parsing them, so the bad one arrives in its place and the
    // stream runs on to flow_done.
    EXPECT_EQ(collected.lines[1], "not { Json");
    EXPECT_EQ(Json::parse(collected.lines.back())["type"], "flow_done");
}

TEST_F(WorkerClientTest, RefusedRunIsReadWholeAsText)
{
    struct Case {
        Json script;
        int status;
        std::string text_contains;
    };
    // The first body contains a line break, to show that a refusal is kept as one text and not
    // split into lines.
    Case const cases[] = {
        { { { "status", 500 }, { "body", "Lỗi nội bộ\nchi tiết ở dòng hai" } }, 500, "Lỗi nội bộ\nchi tiết ở dòng hai" },
        { { { "refuse", "path_not_allowed" }, { "folders", { "/data/ảnh" } } }, 403, "\"folders\":[\"/data/ảnh\"]" },
        { { { "refuse", "flow_review_required" } }, 403, "\"flow_id\":\"flow-1\"" },
        { { { "status", 404 } }, 404, "Stand-in worker refused the request" },
    };
    for (auto const& entry : cases) {
        auto collected = collect_run(client(), scripted_run_body("refused", entry.script, THREE_DELTA_TEXT_NODES));
        ASSERT_TRUE(collected.outcome) << collected.outcome.error().message;
        EXPECT_EQ(collected.outcome->status, entry.status);
        // Has to hold before refusal_text is dereferenced below.
        ASSERT_TRUE(collected.outcome->is_refusal());
        EXPECT_NE(collected.outcome->refusal_text->find(entry.text_contains), std::string::npos) << *collected.outcome->refusal_text;
        EXPECT_TRUE(collected.lines.empty());
    }
}

TEST_F(WorkerClientTest, StreamThatBreaksOffFailsAfterTheAnswer)
{
    auto collected = collect_run(client(), scripted_run_body("broken", { { "abort_after", 3 } }, THREE_DELTA_TEXT_NODES));
    ASSERT_FALSE(collected.outcome);
    EXPECT_EQ(collected.outcome.error().kind, HttpErrorKind::Transport);
    // The status had already arrived when the connection broke, which sets this apart from a
    // worker that was never reached.
    EXPECT_TRUE(collected.outcome.error().has_answer());
    EXPECT_EQ(collected.lines.size(), 3u);
}

TEST_F(WorkerClientTest, StreamThatEndsEarlyEndsCleanly)
{
    auto collected = collect_run(client(), scripted_run_body("short", { { "end_after", 2 } }, THREE_DELTA_TEXT_NODES));
    // An orderly end is no error even though flow_done never came, so a caller has to look for
    // that event itself.
    ASSERT_TRUE(collected.outcome) << collected.outcome.error().message;
    EXPECT_EQ(collected.lines.size(), 2u);
}

TEST_F(WorkerClientTest, CancellingAHangingStreamEndsItAtOnceAndStopsTheRun)
{
    WorkerClient const worker = client();
    std::stop_source stop;
    std::promise<void> first_event;
    std::vector<std::string> lines;
    // Declared after everything the lambda captures: the future from std::async waits for its
    // thread on destruction, so the captured locals outlive it even when an assertion returns
    // early.
    auto running = std::async(std::launch::async, [&] {
        return WorkerClient::send_lines(run_request(worker, scripted_run_body("hanging", { { "hang_after", 1 } }, THREE_DELTA_TEXT_NODES), stop.get_token()),
            [&](std::string_view line) {
                lines.emplace_back(line);
                // A promise can be set only once; a second set_value would throw.
                if (lines.size() == 1)
                    first_event.set_value();
                return ReadControl::Continue;
            });
    });
    ASSERT_EQ(first_event.get_future().wait_for(EVENT_PATIENCE), std::future_status::ready);
    stop.request_stop();
    ASSERT_EQ(running.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto outcome = running.get();

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, HttpErrorKind::Cancelled);
    EXPECT_TRUE(outcome.error().has_answer());
    // Reading the vector here is free of races because get() above has waited for the thread that
    // fills it.
    EXPECT_EQ(lines.size(), 1u);
    // The worker takes the dropped connection as a stop.
    EXPECT_EQ(run_status(worker, "hanging"), "stopped");
}

TEST_F(WorkerClientTest, LineHandlerCanEndTheStream)
{
    WorkerClient const worker = client();
    int seen = 0;
    // The script hangs after four lines, so the run can't finish by itself and the "stopped"
    // status below must come from the reader leaving. Unlike a cancelled request, this counts as a
    // success.
    auto outcome = WorkerClient::send_lines(run_request(worker, scripted_run_body("reader-stops", { { "hang_after", 4 } }, THREE_DELTA_TEXT_NODES)),
        [&](std::string_view) { return ++seen == 2 ? ReadControl::Stop : ReadControl::Continue; });
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->stopped_by_reader);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(run_status(worker, "reader-stops"), "stopped");
}

TEST_F(WorkerClientTest, StopSignalWindsTheRunDown)
{
    WorkerClient const worker = client();
    // An id that needs encoding: blanks, a slash and a Vietnamese letter travel as one path segment.
    std::string const run_id = "chạy thử/1";
    // The first node holds the run at human_pause, which gives the signal a run that is certain to
    // be still going.
    Json const nodes = Json::array({
        { { "id", "wait" }, { "type", "standin_pause" } },
        { { "id", "after" }, { "type", "open_url" } },
    });
    std::promise<void> paused;
    std::vector<Json> events;
    auto running = std::async(std::launch::async, [&] {
        return WorkerClient::send_lines(run_request(worker, scripted_run_body(run_id, Json::object(), nodes)), [&](std::string_view line) {
            events.push_back(Json::parse(line));
            if (events.back()["type"] == "human_pause")
                paused.set_value();
            return ReadControl::Continue;
        });
    });
    ASSERT_EQ(paused.get_future().wait_for(EVENT_PATIENCE), std::future_status::ready);

    auto signalled = worker.post_json(worker_signal_path(run_id), { { "signal", "stop" } });
    ASSERT_TRUE(signalled) << signalled.error().message;
    EXPECT_EQ(signalled->status, 200);
    // The id comes back decoded, which shows that the slash in it did not split the path.
    EXPECT_EQ(Json::parse(signalled->body)["run_id"], run_id);

    ASSERT_EQ(running.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto outcome = running.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "flow_done");
    EXPECT_EQ(events.back()["success"], false);
    EXPECT_EQ(run_status(worker, run_id), "stopped");

    // The worker no longer runs it; any answer is the caller's business.
    auto late = worker.post_json(worker_signal_path(run_id), { { "signal", "stop" } });
    ASSERT_TRUE(late);
    auto unknown = worker.post_json(worker_signal_path("never-started"), { { "signal", "stop" } });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST_F(WorkerClientTest, ConfirmSignalResumesAPausedRun)
{
    WorkerClient const worker = client();
    Json const nodes = Json::array({ { { "id", "login" }, { "type", "standin_login" } }, { { "id", "next" }, { "type", "open_url" } } });
    std::promise<void> waiting;
    std::vector<Json> events;
    auto running = std::async(std::launch::async, [&] {
        return WorkerClient::send_lines(run_request(worker, scripted_run_body("login-run", Json::object(), nodes)), [&](std::string_view line) {
            events.push_back(Json::parse(line));
            if (events.back()["type"] == "login_required")
                waiting.set_value();
            return ReadControl::Continue;
        });
    });
    ASSERT_EQ(waiting.get_future().wait_for(EVENT_PATIENCE), std::future_status::ready);
    // Checks only that an answer came. That the signal worked is shown by the run reaching
    // flow_done with success.
    ASSERT_TRUE(worker.post_json(worker_signal_path("login-run"), { { "signal", "confirm_login" } }));
    ASSERT_EQ(running.wait_for(EVENT_PATIENCE), std::future_status::ready);
    ASSERT_TRUE(running.get());
    EXPECT_EQ(events.back()["type"], "flow_done");
    EXPECT_EQ(events.back()["success"], true);
}

TEST_F(WorkerClientTest, WorkerThatIsNotListeningFailsWithoutAnAnswer)
{
    // The port has to be read before the reset, and the client below is built by hand because
    // client() needs a live worker.
    std::uint16_t const port = m_worker->port();
    m_worker.reset();
    WorkerClient const gone(worker_base_url("127.0.0.1", port), "token");
    auto reply = gone.post_json_lines(WORKER_RUN_PATH, scripted_run_body("x", Json::object(), THREE_DELTA_TEXT_NODES),
        [](std::string_view) { return ReadControl::Continue; });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Transport);
    EXPECT_FALSE(reply.error().has_answer());
    // Only the beginning is compared, since what follows the colon depends on the reason the
    // connection failed.
    EXPECT_TRUE(reply.error().message.starts_with(
        fmt::format("error sending request for url (http://127.0.0.1:{}/runner/run): ", port)))
        << reply.error().message;
}

TEST(WorkerProtocol, BaseUrlAndSignalPath)
{
    EXPECT_EQ(worker_base_url("127.0.0.1", 3838), "http://127.0.0.1:3838");
    EXPECT_EQ(worker_base_url("localhost", 1), "http://localhost:1");
    // A bare IPv6 address gets brackets, to keep its colons apart from the port's; one that
    // already has them stays as it is.
    EXPECT_EQ(worker_base_url("::1", 3838), "http://[::1]:3838");
    EXPECT_EQ(worker_base_url("[::1]", 3838), "http://[::1]:3838");
    EXPECT_EQ(worker_signal_path("run 1/../x"), "/runner/signal/run%201%2F..%2Fx");
    // Dots stay as they are within a longer id, as above, but a segment that is only ".." would
    // mean the parent directory, so it is encoded.
    EXPECT_EQ(worker_signal_path(".."), "/runner/signal/%2E%2E");
}
