#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "flows/flow_file_reads.h"
#include "running_app.h"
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
