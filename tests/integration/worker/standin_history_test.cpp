// The stand-in worker as the interface uses it on a first run: the starter flows that ship beside it, runs that
// end in one reply, the run history with its live stream, flow reviews and the refusal of flows the user has
// not approved.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "flows/starter_flows.h"
#include "flows/workflow_builtins.h"
#include "support/standin_worker.h"
#include "support/timing_slack.h"
#include "worker/worker_client.h"

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class StandinHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StandinWorkerOptions options;
        // The path lies in a folder of its own and no file exists there yet, so a test starts with
        // no trust entries. Tests write the file while the worker runs and expect the next request
        // to follow it.
        options.environment["QUORVEX_FLOW_TRUST"] = (m_trust_dir / "flow-trust.json").string();
        auto started = StandinWorker::start(options);
        ASSERT_TRUE(started) << started.error();
        m_worker = std::move(*started);
        // write_flow puts its files straight into this folder, which has to be there before the
        // first test body runs.
        fs::create_directories(flows_dir());
    }

    httplib::Client client() const
    {
        // A fresh connection for each caller, with the token as a default header so that no single
        // request has to add it. The read timeout is cut to whole seconds.
        httplib::Client client("127.0.0.1", m_worker->port());
        client.set_default_headers({ { "x-quorvex-worker-token", m_worker->token() } });
        client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(EVENT_PATIENCE));
        return client;
    }

    // The reply's status and parsed body (null when the body is not JSON).
    std::pair<int, Json> get(std::string const& path) const
    {
        auto reply = client().Get(path);
        // No reply at all gives status 0, which no HTTP answer has, so a lost connection fails the
        // status check instead of passing for a refusal.
        if (!reply)
            return { 0, nullptr };
        // The last argument turns parse exceptions off: a body that is not JSON gives a discarded
        // value, and the test can still look at the status.
        return { reply->status, Json::parse(reply->body, nullptr, false) };
    }

    // Every method other than "DELETE" is sent as a POST. A DELETE drops the body; a POST without
    // one sends an empty object.
    std::pair<int, Json> send(std::string const& method, std::string const& path, Json const& body = Json::object()) const
    {
        auto connection = client();
        auto reply = method == "DELETE" ? connection.Delete(path) : connection.Post(path, body.dump(), "application/json");
        if (!reply)
            return { 0, nullptr };
        return { reply->status, Json::parse(reply->body, nullptr, false) };
    }

    fs::path flows_dir() const { return m_worker->data_dir() / "flows"; }

    // The file name comes from the id argument, not from the flow's own "id" member, so callers
    // keep the two equal. The JSON type sorts its keys, so saving an equal flow again writes the
    // same bytes and file_hash stays the same.
    void write_flow(std::string const& id, Json const& flow) const
    {
        ASSERT_TRUE(zolta::write_file_atomic(flows_dir() / (id + ".json"), flow.dump(2)));
    }

    // Replaces the whole file with a single entry: a second call for another id forgets the first
    // flow. The hash is the caller's, which lets a test bind an approval to an earlier text of the
    // flow.
    void write_trust(std::string const& id, std::string const& state, std::string const& hash) const
    {
        Json const file = { { "version", 1 },
            { "flows", { { id, { { "state", state }, { "source", "import" }, { "hash", hash }, { "approved_at", nullptr } } } } } };
        ASSERT_TRUE(zolta::write_file_atomic(m_trust_dir / "flow-trust.json", file.dump(2)));
    }

    // Hashes the bytes on disk, not the JSON value, because the review reports the hash of the
    // file. Call it after write_flow, since a file that cannot be read is treated as empty text.
    std::string file_hash(std::string const& id) const
    {
        return zolta::sha256_hex(zolta::read_file(flows_dir() / (id + ".json")).value_or(""));
    }

    TempDir m_trust_dir;
    std::unique_ptr<StandinWorker> m_worker;
};

// Follows the live stream on its own connection and collects its events.
class StreamFollower {
public:
    // Returns once the first frame has arrived, so a run started afterwards has its events seen
    // live. The thread keeps a reference to the worker, which must therefore outlive the follower.
    explicit StreamFollower(StandinWorker const& worker)
        : m_client("127.0.0.1", worker.port())
        , m_thread([this, &worker] { follow(worker); })
    {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_open; })) << "the stream never opened";
    }

    ~StreamFollower()
    {
        // Set before the connection is closed, so that a frame arriving in between makes the
        // receiver give up too. The join has to come last: destroying a thread that is still
        // joinable ends the program.
        m_stop = true;
        // A quiet stream sends nothing for a while; closing the connection ends the read at once.
        m_client.stop();
        m_thread.join();
    }

    // Waits until an event of this type for this run arrived, and answers it.
    Json wait_for(std::string const& type, std::string const& run_id)
    {
        std::unique_lock lock(m_mutex);
        Json found;
        // The predicate searches all events collected so far, so one that arrived before this call
        // is found as well and the order of calls does not matter. If several match, the latest
        // wins. After the time limit the answer is null, and the caller's comparisons fail.
        m_changed.wait_for(lock, EVENT_PATIENCE, [&] {
            for (auto const& event : m_events) {
                if (event.value("type", "") == type && event.value("run_id", "") == run_id)
                    found = event;
            }
            return !found.is_null();
        });
        return found;
    }

private:
    void follow(StandinWorker const& worker)
    {
        m_client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(EVENT_PATIENCE));
        std::string buffer;
        // Blocks this thread until the stream ends, the connection is closed or the receiver
        // returns false.
        m_client.Get("/runner/executions/stream", { { "x-quorvex-worker-token", worker.token() } },
            [&](char const* data, std::size_t length) {
                buffer.append(data, length);
                std::size_t end = 0;
                // Network chunks and frames do not line up: a chunk may hold half a frame or
                // several. A frame ends at an empty line, and the rest waits in the buffer. With
                // "data: {}\n\nda" the end is 8, the frame is "data: {}", and erasing 10
                // characters leaves "da" for the next chunk.
                while ((end = buffer.find("\n\n")) != std::string::npos) {
                    std::string const frame = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    std::lock_guard lock(m_mutex);
                    // Any complete frame counts as the opening, even one without data, so a stream
                    // that first sends a mere comment releases the constructor too.
                    m_open = true;
                    // Only frames that start with these six characters carry an event; the JSON
                    // follows directly after them.
                    if (frame.starts_with("data: "))
                        m_events.push_back(Json::parse(frame.substr(6)));
                    m_changed.notify_all();
                }
                return !m_stop;
            });
    }

    // Guards m_events and m_open, which the stream's thread writes and the test's thread reads.
    // m_stop is atomic instead, because the destructor sets it without the lock.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_events;
    bool m_open { false };
    std::atomic<bool> m_stop { false };
    httplib::Client m_client;
    // Must stay the last member. Members are built in the order of declaration, and the thread
    // uses all the others as soon as it starts.
    std::thread m_thread;
};

// Reads one id per line and skips empty lines and those starting with '#': "a\n# note\n\nb" gives
// a and b.
std::set<std::string> starter_ids()
{
    std::set<std::string> ids;
    std::string_view rest = zolta::flows::STARTER_FLOW_LIST;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // The last line may lack a newline; find then answers npos, the line is the whole rest,
        // and an empty rest ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && !line.starts_with('#'))
            ids.insert(std::string(line));
    }
    return ids;
}

// A condition node that names the next node by id, followed by the two return nodes it can lead
// to. The output's "went" tells which one ran: "vars.word == 'go'" with the word "go" gives "yes".
// The "no" branch also returns the word itself through its placeholder.
Json branching_flow(std::string const& expression, std::string const& id = "branchy")
{
    return { { "id", id }, { "title", "Branchy" },
        { "nodes",
            { { { "id", "decide" }, { "type", "condition" }, { "params", { { "expression", expression }, { "if_true", "yes" }, { "if_false", "no" } } } },
                { { "id", "yes" }, { "type", "return" }, { "params", { { "output", { { "went", "yes" } } } } } },
                { { "id", "no" }, { "type", "return" }, { "params", { { "output", { { "went", "no" }, { "seen", "{{vars.word}}" } } } } } } } } };
}

}

TEST_F(StandinHistoryTest, EveryStarterFlowShipsAndRunsToItsOutput)
{
    fs::path const shipped = StandinWorker::program_path().parent_path() / "flows";
    // File names without their extension are compared with the ids as whole sets, so a missing
    // flow and a stray file both fail the test.
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(shipped))
        found.insert(entry.path().stem().string());
    // Beside the starter flows lie the flows the task queue runs for the built-in image workflows.
    auto expected = starter_ids();
    for (auto const& builtin : zolta::BUILTIN_WORKFLOWS) {
        if (builtin.media_type == "image")
            expected.insert(std::string(builtin.id));
    }
    EXPECT_EQ(found, expected) << "the folder beside the worker holds the starter and image workflow flows";

    struct Case {
        char const* id;
        Json vars;
        char const* output_key;
        char const* expected_part;
    };
    // Each row names one key of the flow's output and a piece of text to find in it, since the
    // full values hold paths or generated wording. The Whisk row has a prompt of two lines and
    // looks for the second, which shows that the text after the line break is not lost.
    Case const cases[] = {
        { "demo-tim-google", { { "query", "mèo con" } }, "title", "google.com" },
        { "chatgpt-ask", { { "prompt", "Xin chào" } }, "response", "Xin chào" },
        { "dola-ask", { { "prompt", "Một câu hỏi" } }, "response", "Một câu hỏi" },
        { "gemini-ask", { { "prompt", "Hỏi Gemini" } }, "response", "message-content" },
        { "chatgpt-image-v2", { { "prompt", "con mèo" } }, "image_path", ".png" },
        { "whisk_generate_image", { { "prompt", "a red fox\na blue bird" } }, "prompt", "a blue bird" },
        { "gemini_generate_image", { { "prompt", "a red fox" } }, "prompt", "a red fox" },
        { "grok_generate_image", { { "prompt", "a red fox" } }, "prompt", "a red fox" },
        { "flow_generate_image", { { "prompt", "a red fox" } }, "prompt", "a red fox" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.id);
        // A file that is missing or malformed becomes a value that is not an object, so the
        // assertion below stops the test before the flow is sent.
        auto flow = Json::parse(zolta::read_file(shipped / (std::string(test.id) + ".json")).value_or(""), nullptr, false);
        ASSERT_TRUE(flow.is_object());
        EXPECT_EQ(flow["id"], test.id);
        // The application's validation knows every node the flow uses.
        auto [validated, verdict] = send("POST", "/runner/validate", { { "flow", flow } });
        EXPECT_EQ(validated, 200);
        EXPECT_EQ(verdict["warnings"], Json::array());

        // The user's flows folder is still empty in this test, so the id can only lead to the flow
        // that ships beside the worker.
        auto [status, reply] = send("POST", "/runner/run-flow/" + std::string(test.id) + "/sync",
            { { "profile_id", "p1" }, { "vars", test.vars }, { "headless", false } });
        ASSERT_EQ(status, 200) << reply.dump();
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["error"], nullptr);
        std::string const value = reply["output"].value(test.output_key, "");
        EXPECT_NE(value.find(test.expected_part), std::string::npos) << reply.dump();
        // An image workflow's flow hands back the pictures it saved.
        if (std::string_view(test.id).ends_with("_generate_image")) {
            // The default is an empty array, so an output without images fails on the count and
            // images[0] is not touched.
            auto const images = reply["output"].value("images", Json::array());
            ASSERT_EQ(images.size(), 1u) << reply.dump();
            EXPECT_TRUE(images[0].get<std::string>().ends_with(".png")) << reply.dump();
        }
    }
}

TEST_F(StandinHistoryTest, TheDemoSavesItsScreenshotWhereTheLibraryShowsIt)
{
    auto [status, reply] = send("POST", "/runner/run-flow/demo-tim-google/sync", { { "profile_id", "p1" }, { "vars", { { "query", "x" } } } });
    ASSERT_EQ(status, 200);
    fs::path const shot = reply["output"].value("screenshot_path", "");
    // The picture must lie directly in the media folder, not in a folder below it.
    EXPECT_EQ(shot.parent_path(), m_worker->media_dir());
    auto bytes = zolta::read_file(shot);
    ASSERT_TRUE(bytes) << bytes.error();
    // These eight bytes open every PNG file, so the check covers the content and not only the
    // name.
    EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1A\n"));
}

TEST_F(StandinHistoryTest, RunsStreamLiveAndStayInTheHistory)
{
    // Opened before the run starts; a follower connected later could miss run_created.
    StreamFollower stream(*m_worker);
    auto [status, reply] = send("POST", "/runner/run-flow/demo-tim-google/sync",
        { { "run_id", "first-run" }, { "profile_id", "p1" }, { "vars", { { "query", "x" } } } });
    ASSERT_EQ(status, 200) << reply.dump();

    Json const created = stream.wait_for("run_created", "first-run");
    EXPECT_EQ(created["flow_id"], "demo-tim-google");
    EXPECT_EQ(created["flow_name"], "Tìm trên Google");
    EXPECT_EQ(created["profile_id"], "p1");
    Json const finished = stream.wait_for("run_finished", "first-run");
    EXPECT_EQ(finished["status"], "done");
    EXPECT_TRUE(finished["duration_ms"].is_number());

    auto [listed, page] = get("/runner/executions?limit=50");
    ASSERT_EQ(listed, 200);
    // This test's worker has run nothing else, so exactly one row is expected here, and every
    // total below is 1 for the same reason.
    ASSERT_EQ(page["executions"].size(), 1u);
    EXPECT_EQ(page["executions"][0]["run_id"], "first-run");
    // A run started through the run-flow route is filed under "canvas"; one started through /run/
    // is filed under "api", as a later test shows.
    EXPECT_EQ(page["executions"][0]["source"], "canvas");
    EXPECT_FALSE(page.contains("next_before")) << "one page only";

    auto [overview_status, overview] = get("/runner/executions/overview?days=30");
    ASSERT_EQ(overview_status, 200);
    // A run that has just ended falls into each of the three ranges, so all must show the same
    // counts.
    for (char const* range : { "week", "month", "all" }) {
        EXPECT_EQ(overview[range]["total"], 1) << range;
        EXPECT_EQ(overview[range]["completed"], 1) << range;
        EXPECT_EQ(overview[range]["images"], 1) << range;
        EXPECT_GT(overview[range]["saved_ms"].get<long long>(), 0) << range;
    }
    ASSERT_EQ(overview["daily"].size(), 1u);
    EXPECT_EQ(overview["daily"][0]["ok"], 1);
    EXPECT_EQ(overview["top_flows"][0]["flow_id"], "demo-tim-google");

    auto [activity_status, activity] = get("/runner/executions/flow-activity");
    ASSERT_EQ(activity_status, 200);
    EXPECT_EQ(activity["flows"][0]["flow_id"], "demo-tim-google");
    EXPECT_EQ(activity["flows"][0]["last_status"], "done");
    EXPECT_EQ(activity["flows"][0]["runs"], 1);

    // The replay: the recorded events name a screenshot that the shots route serves.
    auto [detail_status, detail] = get("/runner/executions/first-run");
    ASSERT_EQ(detail_status, 200);
    EXPECT_EQ(detail["flow_exists"], true);
    EXPECT_EQ(detail["flow_changed"], false);
    EXPECT_EQ(detail["vars_json"], Json({ { "query", "x" } }));
    EXPECT_EQ(detail["output_paths"].size(), 1u);
    std::string shot_name;
    for (auto const& event : detail["events"]) {
        if (event["type"] == "screenshot") {
            // The event holds a full path, while the shots route takes only the file name. With
            // several screenshots the last one is used below.
            shot_name = fs::path(event["path"].get<std::string>()).filename().string();
            EXPECT_EQ(event["data"]["omitted"], "binary") << "the history keeps no pictures inline";
        }
    }
    ASSERT_FALSE(shot_name.empty());
    auto picture = client().Get("/runner/executions/first-run/shots/" + shot_name);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 200);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");

    auto [promoted, cover] = send("POST", "/runner/executions/first-run/promote-cover", { { "flow_id", "demo-tim-google" }, { "which", "last" } });
    ASSERT_EQ(promoted, 200) << cover.dump();
    // The cover is named after the flow, not the run.
    EXPECT_EQ(fs::path(cover["path"].get<std::string>()), m_worker->data_dir() / "flow-covers" / "demo-tim-google.jpg");
    EXPECT_TRUE(fs::exists(cover["path"].get<std::string>()));

    // Has to follow the cover and shot checks, which need the entry. Deleting a run takes away its
    // detail page and its shots route, but not the picture in the media folder.
    EXPECT_EQ(send("DELETE", "/runner/executions/first-run").first, 200);
    EXPECT_EQ(get("/runner/executions/first-run").first, 404);
    EXPECT_EQ(client().Get("/runner/executions/first-run/shots/" + shot_name)->status, 404);
    EXPECT_TRUE(fs::exists(m_worker->media_dir() / shot_name)) << "result files stay";
}

TEST_F(StandinHistoryTest, TheHistoryPagesNewestFirstAndFilters)
{
    write_flow("branchy", branching_flow("vars.word == 'go'"));
    for (auto const* word : { "go", "stop", "go" })
        ASSERT_EQ(send("POST", "/runner/run-flow/branchy/sync", { { "vars", { { "word", word } } } }).first, 200);
    Json const failing = { { "id", "broken" }, { "nodes", { { { "id", "x" }, { "type", "condition" }, { "params", { { "expression", "vars.a >= 3" } } } } } } };
    write_flow("broken", failing);
    auto [status, reply] = send("POST", "/runner/run-flow/broken/sync");
    // The request itself succeeded, so the status is 200; that the flow failed shows only in "ok"
    // and "error".
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "The stand-in cannot evaluate the condition: vars.a >= 3");

    auto [first_status, first] = get("/runner/executions?limit=2");
    ASSERT_EQ(first_status, 200);
    ASSERT_EQ(first["executions"].size(), 2u);
    // Four runs exist by now, three of branchy and then this one, so the newest row is the broken
    // flow's.
    EXPECT_EQ(first["executions"][0]["flow_id"], "broken");
    EXPECT_EQ(first["executions"][0]["status"], "error");
    ASSERT_TRUE(first.contains("next_before"));
    // The cursor is passed on as the worker gave it, written as JSON text, and asks for the rows
    // older than the first page.
    auto [second_status, second] = get("/runner/executions?limit=2&before=" + first["next_before"].dump());
    ASSERT_EQ(second_status, 200);
    EXPECT_EQ(second["executions"].size(), 2u);
    // The second page is full as well, two rows for a limit of two, yet it has no cursor: its
    // absence marks the end, not a short page.
    EXPECT_FALSE(second.contains("next_before"));
    std::set<std::string> seen;
    // Collects the run ids of both pages in a set. Four different ids from two pages of two rows
    // prove that the pages neither overlap nor leave a gap.
    for (auto const* page : { &first, &second }) {
        for (auto const& row : (*page)["executions"])
            seen.insert(row["run_id"].get<std::string>());
    }
    EXPECT_EQ(seen.size(), 4u) << "no row twice, none left out";

    EXPECT_EQ(get("/runner/executions?status=error").second["executions"].size(), 1u);
    EXPECT_EQ(get("/runner/executions?flow_id=branchy").second["executions"].size(), 3u);
}

TEST_F(StandinHistoryTest, ARunsFlowCountsAsChangedWhenItsStepsChangeNotItsInformation)
{
    Json const ran = branching_flow("vars.word == 'go'");
    write_flow("branchy", ran);
    ASSERT_EQ(send("POST", "/runner/run-flow/branchy/sync", { { "run_id", "ran" }, { "vars", { { "word", "go" } } } }).first, 200);
    // Saves the flow over the stored file and asks again about the same past run, so every answer
    // compares the current file with what ran then.
    auto changed_once_saved = [&](Json const& flow) {
        write_flow("branchy", flow);
        return get("/runner/executions/ran").second["flow_changed"];
    };
    // Writing the same flow again is no change, which rules out a comparison by the time of
    // saving.
    EXPECT_EQ(changed_once_saved(ran), false);
    // What saving the flow's information writes, the cover its first good run gives it among them.
    Json informed = ran;
    // Update overwrites the title and adds the other members, leaving the nodes as they were.
    informed.update({ { "title", "Renamed" }, { "description", "Goes or stops" }, { "tags", Json::array({ "demo" }) }, { "cover_image", "zolta:cover" } });
    EXPECT_EQ(changed_once_saved(informed), false);
    // Built on the renamed flow, so the expression is the only difference from the step before and
    // the only possible cause of the new answer.
    Json stepped = informed;
    stepped["nodes"][0]["params"]["expression"] = "vars.word == 'stop'";
    EXPECT_EQ(changed_once_saved(stepped), true);
}

TEST_F(StandinHistoryTest, ConditionsChooseTheirBranch)
{
    struct Case {
        char const* expression;
        Json vars;
        char const* went;
    };
    // The rows cover both kinds of quotes, inequality, a number compared as a number, and bare
    // variables. An empty text and a missing variable both count as false, and "!" turns that
    // round. The literal "true" needs no variable.
    Case const cases[] = {
        { "vars.word == 'go'", { { "word", "go" } }, "yes" },
        { "vars.word == \"go\"", { { "word", "stop" } }, "no" },
        { "vars.word != 'go'", { { "word", "stop" } }, "yes" },
        { "vars.count == 3", { { "count", 3 } }, "yes" },
        { "vars.word", { { "word", "" } }, "no" },
        { "!vars.word", { { "word", "" } }, "yes" },
        { "vars.missing", Json::object(), "no" },
        { "true", Json::object(), "yes" },
    };
    write_flow("branchy", branching_flow(""));
    for (auto const& test : cases) {
        SCOPED_TRACE(test.expression);
        // Overwrites the same file for each row; the worker has to read the flow anew at each run,
        // or later rows would see an earlier expression.
        write_flow("branchy", branching_flow(test.expression));
        auto [status, reply] = send("POST", "/runner/run-flow/branchy/sync", { { "vars", test.vars } });
        ASSERT_EQ(status, 200);
        EXPECT_EQ(reply["output"]["went"], test.went) << reply.dump();
    }
}

TEST_F(StandinHistoryTest, AFlowWithoutItsQuestionPausesForTheUser)
{
    zolta::WorkerClient const worker(m_worker->base_url(), m_worker->token());
    std::vector<std::string> types;
    Json output;
    // The empty variables leave out the prompt, which sends the flow into its pause. The run id is
    // chosen here because the signal below has to name the run.
    auto outcome = worker.post_json_lines("/runner/run-flow/chatgpt-ask", { { "run_id", "paused" }, { "vars", Json::object() } },
        [&](std::string_view line) {
            Json const event = Json::parse(line);
            types.push_back(event.value("type", ""));
            // The flow stays paused until the signal arrives, so it must be sent from inside this
            // callback: code after post_json_lines would not be reached before the run ends.
            if (event["type"] == "human_pause") {
                // The user answers in the interface, which sends the signal on another connection.
                auto signalled = worker.post_json("/runner/signal/paused", { { "signal", "confirm_human_pause" } });
                EXPECT_TRUE(signalled && signalled->status == 200);
            }
            // The output comes in an event of its own, ahead of the closing one, and is kept for
            // the checks after the stream has ended.
            if (event["type"] == "flow_output")
                output = event["output"];
            return zolta::ReadControl::Continue;
        });
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The pause must have happened, and the stream must still have run to its regular end after
    // the signal.
    EXPECT_NE(std::ranges::find(types, "human_pause"), types.end());
    EXPECT_EQ(types.back(), "flow_done");
    EXPECT_TRUE(output["response"].get<std::string>().starts_with("Stand-in answer to:")) << output.dump();

    // With its question the flow takes the other branch and never waits.
    auto [status, reply] = send("POST", "/runner/run-flow/chatgpt-ask/sync", { { "vars", { { "prompt", "hi" } } } });
    ASSERT_EQ(status, 200);
    EXPECT_EQ(reply["output"]["response"], "Stand-in answer to: hi");
    auto [detail_status, detail] = get("/runner/executions/paused");
    // A run that waited for the user is filed as "done", like one that never paused.
    EXPECT_EQ(detail["status"], "done");
}

TEST_F(StandinHistoryTest, UnapprovedFlowsAreRefusedUntilApproved)
{
    write_flow("imported", branching_flow("true", "imported"));
    // Taken from the stored file before it is changed, so both trust entries below are bound to
    // this first text.
    std::string const hash = file_hash("imported");

    // The hash matches the file, so the state alone is the reason for the refusal.
    write_trust("imported", "untrusted", hash);
    auto [refused_status, refused] = send("POST", "/runner/run-flow/imported/sync");
    EXPECT_EQ(refused_status, 403);
    EXPECT_EQ(refused, Json({ { "detail", { { "code", "flow_review_required" }, { "flow_id", "imported" }, { "reason", "untrusted" } } } }));
    EXPECT_EQ(get("/runner/executions").second["executions"].size(), 0u) << "a refused run is not in the history";

    // The review names what the approval is bound to.
    auto [review_status, review] = get("/runner/flows/imported/review");
    ASSERT_EQ(review_status, 200);
    EXPECT_EQ(review["file_hash"], hash);
    EXPECT_EQ(review["name"], "Branchy");
    EXPECT_EQ(review["trust"]["source"], "import");

    // The same hash with the state "approved" lets the run through; nothing else has changed since
    // the refusal.
    write_trust("imported", "approved", hash);
    EXPECT_EQ(send("POST", "/runner/run-flow/imported/sync").first, 200);

    // Changed after the approval: refused again, as modified.
    write_flow("imported", branching_flow("false", "imported"));
    // Sends the flow itself instead of an id. The trust entry still says "approved", but its hash
    // belongs to the earlier text, so the reason is now "modified" and no longer "untrusted".
    auto [modified_status, modified] = send("POST", "/runner/run", { { "run_id", "canvas-1" }, { "flow", branching_flow("false", "imported") } });
    EXPECT_EQ(modified_status, 403);
    EXPECT_EQ(modified["detail"]["reason"], "modified");
}

TEST_F(StandinHistoryTest, ReviewsSummariseWhatAFlowTouches)
{
    // Each node stands for one thing a review reports. Nodes e to i have no parameters at all, so
    // their type alone must be enough to list them.
    Json const flow = { { "id", "busy" },
        { "nodes",
            { { { "id", "a" }, { "type", "browser_session" }, { "params", { { "url", "https://Example.com:8443/start" } } } },
                { { "id", "b" }, { "type", "goto" }, { "params", { { "url", "https://example.com/other" } } } },
                { { "id", "c" }, { "type", "goto" }, { "params", { { "url", "{{vars.target}}" } } } },
                { { "id", "d" }, { "type", "eval_js" }, { "params", { { "code", "1" } } } },
                { { "id", "e" }, { "type", "read_from_txt" } }, { { "id", "f" }, { "type", "save_to_file" } },
                { { "id", "g" }, { "type", "upload_file" } }, { { "id", "h" }, { "type", "download_file" } },
                { { "id", "i" }, { "type", "get_cookies" } } } } };
    write_flow("busy", flow);
    auto [status, review] = get("/runner/flows/busy/review");
    ASSERT_EQ(status, 200);
    // Nodes a and b give one site: the host is put in lower case, and port and path are dropped,
    // so "Example.com:8443/start" and "example.com/other" are both "example.com".
    EXPECT_EQ(review["sites"], Json::parse(R"([{"host":"example.com"}])"));
    // An address with a placeholder has no host until the flow runs, so it is listed with its node
    // and not among the sites.
    EXPECT_EQ(review["dynamic_urls"], Json::parse(R"([{"node_id":"c","url":"{{vars.target}}"}])"));
    EXPECT_EQ(review["js"]["count"], 1);
    EXPECT_EQ(review["files"], Json::parse(R"({"reads":["e"],"writes":["f"],"uploads":["g"],"downloads":["h"]})"));
    EXPECT_EQ(review["cookies"], true);
    // No trust file was written, so there is no entry to report. The review is still given.
    EXPECT_EQ(review["trust"], nullptr);
    EXPECT_EQ(get("/runner/flows/missing/review").first, 404);
    // An id with a dot gets the same answer as an unknown one.
    EXPECT_EQ(get("/runner/flows/a.b/review").first, 404);
}

TEST_F(StandinHistoryTest, ReviewsNameTheAccountSecurityPagesTheGuardWouldStop)
{
    auto node = [](char const* id, char const* type, char const* url) {
        return Json { { "id", id }, { "type", type }, { "params", { { "url", url } } } };
    };
    // Nodes a, b and f are the ones to be named. The others each miss in one way: c has a longer
    // path segment, d another page, e a placeholder, g a type that does not open its address, and
    // h a host that only begins like a known one.
    write_flow("guarded",
        { { "id", "guarded" },
            { "nodes",
                { node("a", "browser_session", "https://myaccount.google.com/signinoptions/password"),
                    node("b", "goto", "https://WWW.Facebook.com/recover/initiate?lwv=110"),
                    node("c", "goto", "https://myaccount.google.com/security-tips"),
                    node("d", "goto", "https://github.com/settings/profile"),
                    node("e", "goto", "{{vars.next}}"), node("f", "new_tab", "https://iforgot.apple.com/password/verify"),
                    node("g", "click", "https://myaccount.google.com/security"),
                    node("h", "goto", "https://accounts.google.com.evil.example/signin/recovery") } } });
    auto const settings_path = m_worker->data_dir() / "quorvex-settings.json";
    // Writes the settings anew and asks for the review, so each call stands alone and no restart
    // is needed. A null guard leaves the key out altogether, which differs from a guard that is
    // switched off. Each hit becomes a text such as "b recovery", node first and group second.
    auto hits_with = [&](Json const& guard) {
        Json const settings = guard.is_null() ? Json::object() : Json { { "sensitive_page_guard", guard } };
        EXPECT_TRUE(zolta::write_file_atomic(settings_path, settings.dump()));
        auto [status, review] = get("/runner/flows/guarded/review");
        EXPECT_EQ(status, 200);
        std::vector<std::string> shown;
        for (auto const& hit : review["sensitive_hits"])
            shown.push_back(hit["node_id"].get<std::string>() + " " + hit["group"].get<std::string>());
        return shown;
    };

    // With no guard in the settings the guard is on: the fixed addresses of account-security pages are named,
    // whatever the case of the host; look-alike paths, other hosts, dynamic addresses and nodes that open
    // nothing are not.
    EXPECT_EQ(hits_with(nullptr), (std::vector<std::string> { "a password", "b recovery", "f recovery" }));
    auto [status, review] = get("/runner/flows/guarded/review");
    ASSERT_EQ(status, 200);
    // The address is reported as the flow has it, capitals and query included, although the match
    // ignores the case of the host.
    EXPECT_EQ(review["sensitive_hits"][1],
        Json({ { "node_id", "b" }, { "url", "https://WWW.Facebook.com/recover/initiate?lwv=110" }, { "group", "recovery" } }));

    struct GuardCase {
        char const* what;
        Json guard;
        std::vector<std::string> hits;
    };
    // A null flow_id makes the exception hold for every flow, and a null path_prefix for every
    // path of the host.
    auto const exception = [](Json flow_id, char const* host, Json path_prefix) {
        return Json { { "flow_id", flow_id }, { "host", host }, { "path_prefix", path_prefix } };
    };
    for (auto const& test : {
             GuardCase { "switched off", { { "enabled", false }, { "exceptions", Json::array() } }, {} },
             GuardCase { "an exception of this flow for a parent domain and path",
                 { { "enabled", true }, { "exceptions", { exception("guarded", "facebook.com", "/recover") } } },
                 { "a password", "f recovery" } },
             GuardCase { "an exception of every flow for the host",
                 { { "enabled", true }, { "exceptions", { exception(nullptr, "iforgot.apple.com", nullptr) } } },
                 { "a password", "b recovery" } },
             GuardCase { "exceptions of another flow, of another path and of a look-alike path",
                 { { "enabled", true },
                     { "exceptions",
                         { exception("other", "facebook.com", nullptr), exception("guarded", "iforgot.apple.com", "/account"),
                             exception("guarded", "myaccount.google.com", "/signinoptions/pass") } } },
                 { "a password", "b recovery", "f recovery" } },
         }) {
        EXPECT_EQ(hits_with(test.guard), test.hits) << test.what;
    }
}

TEST_F(StandinHistoryTest, FoldersProxiesAndAgentOutcomes)
{
    fs::path const granted = m_worker->data_dir() / "granted";
    fs::create_directories(granted);
    // The second folder is never created, which gives one granted folder that is usable and one
    // that is not.
    Json const settings = { { "allowed_folders", { granted.string(), (m_worker->data_dir() / "gone").string() } },
        { "proxies", { { { "id", "px1" }, { "server", "10.0.0.1:8080" } } } } };
    ASSERT_TRUE(zolta::write_file_atomic(m_worker->data_dir() / "quorvex-settings.json", settings.dump()));

    auto [folders_status, folders] = get("/system/allowed-folders");
    ASSERT_EQ(folders_status, 200);
    // A folder that is gone stays in the list, marked inactive and with a reason, so the user can
    // still see what was granted.
    ASSERT_EQ(folders["granted"].size(), 2u);
    EXPECT_EQ(folders["granted"][0]["active"], true);
    EXPECT_EQ(folders["granted"][0]["reason"], nullptr);
    EXPECT_EQ(folders["granted"][1]["active"], false);
    EXPECT_TRUE(folders["granted"][1]["reason"].is_string());
    EXPECT_EQ(folders["defaults"].size(), 2u);

    struct ProxyCase {
        Json body;
        char const* error_code;
    };
    for (auto const& test : { ProxyCase { { { "proxy_id", "px1" } }, "standin_no_network" },
             ProxyCase { { { "proxy_id", "nope" } }, "proxy_not_found" },
             ProxyCase { { { "protocol", "http" }, { "server", "host-without-port" } }, "invalid_server" } }) {
        auto [status, result] = send("POST", "/runner/proxies/test", test.body);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["error_code"], test.error_code) << test.body.dump();
    }

    EXPECT_EQ(send("POST", "/runner/flows/x/approve-result", { { "request_id", "r1" }, { "status", "approved" }, { "detail", "" } }).first, 200);
    // This body lacks what the route needs and gets 422. It must leave no trace, so the list below
    // holds only the first outcome.
    EXPECT_EQ(send("POST", "/runner/proxies/change-result", { { "status", "created" } }).first, 422);
    auto [outcomes_status, outcomes] = get("/__standin/agent-outcomes");
    ASSERT_EQ(outcomes["outcomes"].size(), 1u);
    EXPECT_EQ(outcomes["outcomes"][0]["path"], "/runner/flows/x/approve-result");
}

TEST_F(StandinHistoryTest, TheRestApisRunOfAStoredFlowRunsItIntoTheHistory)
{
    write_flow("branchy", branching_flow("vars.word == 'go'"));
    auto [status, reply] = send("POST", "/run/branchy", { { "vars", { { "word", "go" } } }, { "profile_id", "p1" } });
    ASSERT_EQ(status, 200) << reply.dump();
    // This route says "completed" in its reply, where the run history says "done".
    EXPECT_EQ(reply["status"], "completed");
    EXPECT_EQ(reply["output"], Json({ { "went", "yes" } }));

    // Filtering by source proves both that the run was stored and that it was filed as coming from
    // this route.
    auto [listed, page] = get("/runner/executions?source=api");
    ASSERT_EQ(page["executions"].size(), 1u);
    EXPECT_EQ(page["executions"][0]["run_id"], reply["run_id"]);
    EXPECT_EQ(page["executions"][0]["profile_id"], "p1");

    // An unapproved flow is refused here too.
    write_trust("branchy", "untrusted", file_hash("branchy"));
    // The hash fits the stored file, so the refusal comes from the state alone, just as on the
    // runner's own route.
    EXPECT_EQ(send("POST", "/run/branchy").first, 403);
}

TEST_F(StandinHistoryTest, ATrustFileThatCannotBeReadLetsOnlyTheStarterFlowsRun)
{
    write_flow("mine", branching_flow("true", "mine"));
    auto const trust = m_trust_dir / "flow-trust.json";
    Json const starter_run = { { "profile_id", "p1" }, { "vars", { { "prompt", "Một câu hỏi" } } } };
    struct Case {
        char const* what;
        std::function<void()> make;
    };
    // Both cases leave something at the path that cannot be read as a trust file. The first is cut
    // off in the middle, although the part that is there already names this flow.
    Case const cases[] = {
        { "text that does not parse",
            [&] { ASSERT_TRUE(zolta::write_file_atomic(trust, R"({"flows": {"mine": {"state": "untrusted")")); } },
        { "a folder in its place", [&] { fs::create_directories(trust); } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.what);
        // Clears what the round before left, be it a file or a folder; otherwise the second case
        // would find a file where it wants to create a folder.
        fs::remove_all(trust);
        test.make();
        // Nothing is known of the user's flows: not even whether this one has an entry.
        auto [status, refused] = send("POST", "/runner/run-flow/mine/sync");
        EXPECT_EQ(status, 403);
        EXPECT_EQ(refused["detail"]["code"], "flow_review_required");
        EXPECT_EQ(refused["detail"]["flow_id"], "mine");
        EXPECT_EQ(refused["detail"]["reason"], "trust_unreadable");
        EXPECT_NE(refused["detail"].value("message", "").find("The flow-trust file could not be read"), std::string::npos)
            << refused.dump();
        // A starter flow ships with the worker and runs, unless a file of the user's takes its id.
        EXPECT_EQ(send("POST", "/runner/run-flow/dola-ask/sync", starter_run).first, 200);
        // With a user's file under a starter flow's id, the id no longer means the shipped flow,
        // so the run is refused like any other flow of the user's.
        write_flow("chatgpt-ask", branching_flow("true", "chatgpt-ask"));
        EXPECT_EQ(send("POST", "/runner/run-flow/chatgpt-ask/sync", starter_run).first, 403);
        // Removed again so that the next round starts with only "mine" among the user's flows.
        fs::remove(flows_dir() / "chatgpt-ask.json");
    }
    // A trust file that is absent is not the same as one that cannot be read: here the very flow
    // that was refused twice runs.
    fs::remove_all(trust);
    EXPECT_EQ(send("POST", "/runner/run-flow/mine/sync").first, 200) << "without a trust file, the user's own flows run";
}
