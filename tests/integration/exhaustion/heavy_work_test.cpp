#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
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
        return std::nullopt;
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
