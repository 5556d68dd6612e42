#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "flows/flow_file_reads.h"
#include "running_app.h"
#include "support/folder_files.h"
#include "support/raw_connection.h"

using namespace std::chrono_literals;

// The memory of the built application while 20 of its own clients read the largest flow it accepts at once, 10
// over REST and 10 through the page's bridge, and after. The flow is held once, however many answers carry it:
// the process may not grow past 600 MB on the way (each client holding a copy of its own would take over a
// gigabyte), and must give back what the readers took once their answers are out, with no other request after.
//
// A memory check, not a timing check; in a sanitized build the sanitizer's allocator serves the process, so
// what shows there is what the servers and handlers hold (memory_after_bursts_test.cpp says more).

namespace {

constexpr int READERS_PER_SERVER = 10;

// A flow of steps whose texts bring it to `text_bytes`, written compactly, as the application answers it.
std::string flow_of(std::size_t text_bytes)
{
    std::string const tail = "]}";
    std::string text = R"({"id":"big","title":"Big","nodes":[)";
    for (int index = 0;; ++index) {
        auto const head = fmt::format(R"({}{{"id":"n{}","type":"type","params":{{"text":")", index ? "," : "", index);
        auto const room = text_bytes - text.size() - head.size() - 3 - tail.size();
        if (text.size() + head.size() + 3 + tail.size() >= text_bytes)
            break;
        text += head + std::string(std::min<std::size_t>(room, 64 * 1024), 'x') + "\"}}";
    }
    return text + tail;
}

using FlowReadersTest = ApplicationMemoryTest;

}

TEST_F(FlowReadersTest, ReadersOfTheLargestAcceptedFlowAtOnceHoldItOnceAndGiveItsMemoryBack)
{
    ASSERT_FALSE(HasFatalFailure());
    auto const pid = m_app.process().pid();
    auto const flow = flow_of(zolta::flows::MAX_FLOW_FILE_BYTES);
    ASSERT_LE(flow.size(), zolta::flows::MAX_FLOW_FILE_BYTES);
    ASSERT_GT(flow.size(), zolta::flows::MAX_FLOW_FILE_BYTES - MIB);
    std::filesystem::create_directories(m_app.data_dir() / "flows");
    std::ofstream(m_app.data_dir() / "flows" / "big.json", std::ios::binary) << flow;

    auto const host = RunningApp::host;
    std::string const rest_request = fmt::format("GET /api/v1/flows/big HTTP/1.1\r\n{}x-api-key: {}\r\n\r\n",
        host(m_app.api_port()), m_app.api_key());
    std::string const bridge_request = m_app.command_request(R"({"cmd":"load_flow_file","args":{"flowId":"big"}})");
    std::string const bridge_answer = R"({"ok":true,"value":)" + flow + "}";

    std::this_thread::sleep_for(1s);
    auto const before = status_mb(pid, "VmRSS");
    ASSERT_TRUE(before);
    std::atomic<int> whole { 0 };
    double peak = 0;
    {
        PeakWatch watch(pid);
        {
            std::vector<std::jthread> readers;
            for (int index = 0; index < 2 * READERS_PER_SERVER; ++index) {
                bool const rest = index % 2 == 0;
                readers.emplace_back([&, rest] {
                    auto connection = RawConnection::open(rest ? m_app.api_port() : m_app.ui_port());
                    if (!connection || !connection->send(rest ? rest_request : bridge_request))
                        return;
                    auto reply = connection->read_reply(EVENT_PATIENCE);
                    if (reply && reply->starts_with("HTTP/1.1 200")
                        && reply->compare(reply->find("\r\n\r\n") + 4, std::string::npos, rest ? flow : bridge_answer) == 0)
                        ++whole;
                });
            }
        }
        peak = watch.peak();
    }
    auto const after = resident_once_given_back(pid, *before);
    ASSERT_TRUE(after);
    ASSERT_TRUE(m_app.process().running());

    EXPECT_EQ(whole, 2 * READERS_PER_SERVER) << "not every reader got the whole flow";
    EXPECT_LT(peak - *before, PEAK_LIMIT_MB - IDLE_MB) << "before " << *before << " MB, at the peak " << peak << " MB";
    EXPECT_LT(*after - *before, GIVEN_BACK_WITHIN_MB) << "before " << *before << " MB, after (waited up to " << GIVE_BACK_PATIENCE.count() / 1000 << " s) " << *after << " MB";
}

// Clients holding the REST key read one flow all at once and all of them slowly, as clients that fall behind do:
// what waits for them on disk, in the data folder where the trust file and the settings live, is the flow once,
// not once for each of them; health is answered meanwhile, and each still gets the whole flow.
TEST_F(FlowReadersTest, SlowReadersOfOneFlowWaitOnOneCopyOfItOnDiskAndHealthIsAnswered)
{
    ASSERT_FALSE(HasFatalFailure());
    constexpr int SLOW_READERS = 12;
    // Past the spool's size for an answer by more than what the kernel holds for a reader that reads nothing.
    auto const flow = flow_of(16 * MIB);
    std::filesystem::create_directories(m_app.data_dir() / "flows");
    std::ofstream(m_app.data_dir() / "flows" / "big.json", std::ios::binary) << flow;
    auto const incoming = m_app.data_dir() / "incoming";
    std::string const request = fmt::format("GET /api/v1/flows/big HTTP/1.1\r\n{}x-api-key: {}\r\n\r\n",
        RunningApp::host(m_app.api_port()), m_app.api_key());

    std::vector<RawConnection> readers;
    std::vector<std::string> received(SLOW_READERS);
    for (int index = 0; index < SLOW_READERS; ++index) {
        auto connection = RawConnection::open(m_app.api_port(), 4096);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(request));
        auto head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
        ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200")) << connection->last_failure();
        readers.push_back(std::move(*connection));
    }
    // They take a little now and then until the first of their answers has gone to disk, and then for three times
    // as long as an answer is let go on before it does.
    std::uintmax_t most_on_disk = 0;
    double slowest_health_ms = 0;
    std::optional<std::chrono::steady_clock::time_point> first_on_disk;
    auto next_health = std::chrono::steady_clock::now();
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (!first_on_disk || std::chrono::steady_clock::now() - *first_on_disk < 3s) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer went to disk";
        for (int index = 0; index < SLOW_READERS; ++index) {
            auto piece = readers[index].read_exactly(1024, EVENT_PATIENCE);
            ASSERT_TRUE(piece) << readers[index].last_failure();
            received[index] += *piece;
        }
        auto const on_disk = bytes_in(incoming);
        most_on_disk = std::max(most_on_disk, on_disk);
        if (on_disk > 0 && !first_on_disk)
            first_on_disk = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() >= next_health) {
            auto const asked = std::chrono::steady_clock::now();
            EXPECT_TRUE(RunningApp::answered(m_app.api_port(), m_app.health_request(), EVENT_PATIENCE));
            slowest_health_ms = std::max(slowest_health_ms,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            next_health = std::chrono::steady_clock::now() + 500ms;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(most_on_disk, flow.size()) << "the flow waited on disk more than once";
    EXPECT_LT(slowest_health_ms, PROMPT_ANSWER_MS);

    // Every reader takes the rest of its answer at the same time, as clients that each read on their own do. Read
    // one after another, the last of them took nothing while the others read 16 MiB each through their small
    // buffers, and on a slow machine that outlasted the server's patience with a client that takes nothing (30 s).
    std::vector<std::string> failures(SLOW_READERS);
    {
        std::vector<std::jthread> finishing;
        for (int index = 0; index < SLOW_READERS; ++index) {
            finishing.emplace_back([&, index] {
                auto rest = readers[index].read_exactly(flow.size() - received[index].size(), EVENT_PATIENCE);
                if (!rest)
                    failures[index] = "the rest did not come: " + readers[index].last_failure();
                else if (received[index] + *rest != flow)
                    failures[index] = "another text came";
            });
        }
    }
    for (int index = 0; index < SLOW_READERS; ++index)
        EXPECT_EQ(failures[index], "") << "reader " << index;
    ASSERT_TRUE(m_app.process().running());
}
