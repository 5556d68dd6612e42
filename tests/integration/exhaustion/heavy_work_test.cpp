#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/raw_connection.h"
#include "support/small_steps_flow.h"
#include "support/timing_slack.h"

// The built application, headless, given the ordinary heavy work of its users: imports of a large flow at once,
// interface runs whose results are large at once, a long flow of small steps. None of it is refused or dropped for
// want of memory (what finds none free waits for it), and the process stays within its bound and gives back what
// it took. The sizes are those at which the budget used to refuse such work; the full figures are the benchmark's
// (bench/heavy_work_figures.cpp).

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t IMPORTED_FLOW_BYTES = 30 * MIB;
constexpr int IMPORTS_AT_ONCE = 3;
constexpr std::size_t RUN_RESULT_BYTES = 30 * 1000 * 1000;
constexpr int RUNS_AT_ONCE = 4;

// A flow of steps whose texts bring it to `text_bytes`.
std::string long_texts_flow(std::size_t text_bytes, std::string_view id)
{
    std::string text = fmt::format(R"({{"id":"{}","title":"Long texts","nodes":[)", id);
    for (int index = 0; text.size() + 128 < text_bytes; ++index) {
        auto const head = fmt::format(R"({}{{"id":"n{}","type":"type","params":{{"text":")", index ? "," : "", index);
        text += head + std::string(std::min<std::size_t>(text_bytes - text.size() - head.size() - 64, 64 * 1024), 'x') + "\"}}";
    }
    return text + "]}";
}

// A page of the web UI, as far as the runs' ends go: it reads the application's event stream, fetches each payload
// held apart for it as a page does (so that the application keeps none of them waiting), and notes the runs whose
// stream has ended. The runs' ends on this stream, not the worker's account of them, say when the application is
// done with a run's output: on a slow machine the worker has long written a large result when the application is
// still reading it.
class PageStream {
public:
    PageStream(std::uint16_t port, std::string token)
        : m_port(port)
        , m_token(std::move(token))
        , m_reader([this](std::stop_token stop) { read(stop); })
    {
    }

    // Whether the stream is open (a run started before that would not be told of).
    bool wait_connected()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_connected || m_failure; });
        return m_connected && !m_failure;
    }

    // Nothing once the page was told that run `run_id` ended, else what went wrong.
    std::optional<std::string> wait_for_end(std::string const& run_id)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_ended.contains(run_id) || m_failure; }))
            return fmt::format("{}: the page was not told the run ended", run_id);
        if (!m_ended.contains(run_id))
            return fmt::format("{}: {}", run_id, *m_failure);
        return std::nullopt;
    }

private:
    static constexpr auto READ_PATIENCE = std::chrono::milliseconds(500);

    void read(std::stop_token const& stop)
    {
        auto connection = RawConnection::open(m_port);
        if (!connection
            || !connection->send(fmt::format("GET /__bridge/events HTTP/1.1\r\n{}x-zolta-bridge-token: {}\r\n"
                                             "Accept: text/event-stream\r\n\r\n",
                RunningApp::host(m_port), m_token)))
            return fail("the page's stream could not be opened");
        std::optional<std::string> head;
        while (!head && !stop.stop_requested() && !connection->peer_closed())
            head = connection->read_until("\r\n\r\n", READ_PATIENCE);
        if (!head)
            return fail("the page's stream gave no head");
        if (!head->starts_with("HTTP/1.1 200"))
            return fail("the page's stream was refused: " + head->substr(0, head->find("\r\n")));
        // The body comes in chunks; each read waits a moment at most, so that the reader ends with the test.
        std::string text;
        std::optional<std::size_t> chunk;
        while (!stop.stop_requested()) {
            if (!chunk) {
                auto size_line = connection->read_until("\r\n", READ_PATIENCE);
                if (size_line)
                    chunk = std::stoul(*size_line, nullptr, 16);
            } else if (auto data = connection->read_exactly(*chunk + 2, READ_PATIENCE)) {
                if (*chunk == 0)
                    break;
                text.append(*data, 0, *chunk);
                chunk.reset();
                for (auto end = text.find("\n\n"); end != std::string::npos; end = text.find("\n\n")) {
                    take_frame(std::string_view(text).substr(0, end));
                    text.erase(0, end + 2);
                }
            }
            if (connection->peer_closed())
                break;
        }
        if (!stop.stop_requested())
            fail("the page's stream ended");
    }

    void take_frame(std::string_view frame)
    {
        if (frame.find(": connected") != std::string_view::npos) {
            std::lock_guard lock(m_mutex);
            m_connected = true;
            m_changed.notify_all();
        }
        auto const data = frame.find("data: ");
        if (data == std::string_view::npos)
            return;
        auto const line = frame.substr(data + 6, frame.find('\n', data) - data - 6);
        auto const record = Json::parse(line, nullptr, false);
        if (!record.is_object())
            return;
        if (record.contains("held")) {
            // Fetched and put down: the output itself is not what is looked at here.
            auto const id = record.value("id", std::uint64_t { 0 });
            if (!RunningApp::answered(m_port,
                    fmt::format("GET /__bridge/event-payload?id={} HTTP/1.1\r\n{}x-zolta-bridge-token: {}\r\n\r\n", id,
                        RunningApp::host(m_port), m_token),
                    EVENT_PATIENCE))
                fail(fmt::format("the payload of event {} could not be fetched", id));
            return;
        }
        auto const payload = record.value("payload", Json());
        if (payload.is_object() && payload.value("type", "") == "flow_stream_end") {
            std::lock_guard lock(m_mutex);
            m_ended.insert(payload.value("run_id", ""));
            m_changed.notify_all();
        }
    }

    void fail(std::string reason)
    {
        std::lock_guard lock(m_mutex);
        if (!m_failure)
            m_failure = std::move(reason);
        m_changed.notify_all();
    }

    std::uint16_t m_port;
    std::string m_token;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected { false };
    std::set<std::string> m_ended;
    std::optional<std::string> m_failure;
    std::jthread m_reader;
};

class HeavyWorkTest : public ApplicationMemoryTest {
protected:
    std::optional<Json> invoke(Json const& call)
    {
        auto reply = m_app.invoke(call.dump(), DOCUMENT_PATIENCE);
        if (!reply)
            return std::nullopt;
        return Json::parse(*reply, nullptr, false);
    }

    // Runs `work` `count` times at once and answers what went wrong, one line each; the peak of the process's memory
    // meanwhile goes to `peak`.
    std::vector<std::string> at_once(int count, std::function<std::optional<std::string>(int index)> const& work, double& peak)
    {
        std::mutex mutex;
        std::vector<std::string> failures;
        PeakWatch watch(m_app.process().pid());
        {
            std::vector<std::jthread> clients;
            for (int index = 0; index < count; ++index) {
                clients.emplace_back([&, index] {
                    if (auto failure = work(index)) {
                        std::lock_guard lock(mutex);
                        failures.push_back(std::move(*failure));
                    }
                });
            }
        }
        peak = watch.peak();
        return failures;
    }

    void expect_given_back(double before, double peak)
    {
        EXPECT_LT(peak - before, PEAK_LIMIT_MB) << "before " << before << " MB, at the peak " << peak << " MB";
        auto const after = resident_once_given_back(m_app.process().pid(), before);
        ASSERT_TRUE(after);
        EXPECT_LT(*after - before, GIVEN_BACK_WITHIN_MB) << "before " << before << " MB, after " << *after << " MB";
    }

    // How the worker says the run ended: "done", "stopped" (the application dropped its stream), ...
    std::string worker_run_status(std::string const& run_id)
    {
        auto const base = invoke({ { "cmd", "get_worker_base_url" }, { "args", Json::object() } });
        auto const token = invoke({ { "cmd", "get_worker_token" }, { "args", Json::object() } });
        if (!base || !token)
            return "unknown worker";
        auto const url = (*base)["value"].get<std::string>();
        auto const port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        auto const summary = RunningApp::answered(port,
            fmt::format("GET /__standin/runs/{}/wait?timeout_ms={} HTTP/1.1\r\n{}x-quorvex-worker-token: {}\r\n\r\n", run_id,
                DOCUMENT_PATIENCE.count(), RunningApp::host(port), (*token)["value"].get<std::string>()),
            DOCUMENT_PATIENCE);
        return summary ? Json::parse(*summary, nullptr, false).value("status", "none") : "no summary";
    }

    static constexpr auto DOCUMENT_PATIENCE = EVENT_PATIENCE;
};

}

TEST_F(HeavyWorkTest, ImportsOfALargeFlowAtOnceAreAllMade)
{
    auto const source = m_app.root() / "outside" / "large.json";
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << long_texts_flow(IMPORTED_FLOW_BYTES, "large");
    auto const before = status_mb(m_app.process().pid(), "VmRSS");
    ASSERT_TRUE(before);
    double peak = 0;
    auto const failures = at_once(IMPORTS_AT_ONCE, [&](int) -> std::optional<std::string> {
        auto reply = invoke({ { "cmd", "import_flow_file" }, { "args", { { "path", source.string() } } } });
        if (reply && reply->value("ok", false))
            return std::nullopt;
        return reply ? reply->dump().substr(0, 300) : "no answer in time";
    }, peak);
    EXPECT_TRUE(failures.empty()) << failures.size() << " like: " << failures.front();
    expect_given_back(*before, peak);
}

TEST_F(HeavyWorkTest, InterfaceRunsWithLargeResultsAtOnceAllEnd)
{
    Json const flow = { { "id", "large" },
        { "nodes", Json::array({ { { "id", "scrape" }, { "type", "standin_large_output" }, { "params", { { "bytes", RUN_RESULT_BYTES } } } } }) } };
    PageStream page(m_app.ui_port(), m_app.token());
    ASSERT_TRUE(page.wait_connected());
    auto const before = status_mb(m_app.process().pid(), "VmRSS");
    ASSERT_TRUE(before);
    double peak = 0;
    auto const failures = at_once(RUNS_AT_ONCE, [&](int index) -> std::optional<std::string> {
        auto const run_id = fmt::format("large-{}", index);
        auto started = invoke({ { "cmd", "run_workflow_json" }, { "args", { { "flowJson", flow }, { "runId", run_id } } } });
        if (!started || !started->value("ok", false))
            return started ? started->dump() : "no answer in time";
        // A stream that the application drops stops the run at the worker.
        if (auto status = worker_run_status(run_id); status != "done")
            return fmt::format("{}: the worker has it {}", run_id, status);
        return page.wait_for_end(run_id);
    }, peak);
    EXPECT_TRUE(failures.empty()) << failures.size() << " like: " << failures.front();
    expect_given_back(*before, peak);
}

TEST_F(HeavyWorkTest, ALongFlowOfSmallStepsIsImportedAndRun)
{
    // Ten megabytes of 40,000 steps, whose values take several times their text; the worker walks the first 500.
    auto const text = zolta::test::small_steps_flow("small-steps", 40'000, 500);
    auto const source = m_app.root() / "outside" / "small-steps.json";
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << text;
    fs::create_directories(m_app.app_data() / "flows");
    std::ofstream(m_app.app_data() / "flows" / "small-steps.json", std::ios::binary) << text;

    auto imported = invoke({ { "cmd", "import_flow_file" }, { "args", { { "path", source.string() } } } });
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->value("ok", false), true) << imported->dump();
    auto const run = RunningApp::answered(m_app.api_port(),
        fmt::format("POST /api/v1/flows/small-steps/run HTTP/1.1\r\n{}x-api-key: {}\r\nContent-Type: application/json\r\n"
                    "Content-Length: 2\r\n\r\n{{}}",
            RunningApp::host(m_app.api_port()), m_app.api_key()),
        DOCUMENT_PATIENCE);
    ASSERT_TRUE(run);
    auto const answer = Json::parse(*run, nullptr, false);
    EXPECT_EQ(answer.value("success", false), true) << run->substr(0, 300);
}
