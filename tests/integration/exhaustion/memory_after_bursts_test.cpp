#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "running_app.h"
#include "support/raw_connection.h"

using namespace std::chrono_literals;

// The memory of the built application while its own clients send it bursts of large bodies, and after: a burst
// of 24 bodies of 30 MiB at once to the REST upload, then the same to a bridge command. It may not grow past
// 600 MB on the way, and must give back what the bursts took.
//
// A memory check, not a timing check: how many bodies a server takes at once or refuses (503, once one has
// waited long enough for memory) is its own business. One burst is the smallest that shows a server holding
// every body at once (24 × 30 MiB is past the bound), and takes well under a minute in a sanitized build; the
// benchmark (bench/app_figures.cpp) sends four bursts of 30 to each and prints the figures. In a
// sanitized build the sanitizer's allocator serves the process, so what shows there is what the servers and
// handlers hold; the C library's part (the fixed threshold for large blocks set at start-up) shows in a plain
// build and in the benchmark's row of the same bursts.

namespace {

constexpr int BURSTS = 1;
constexpr int BODIES_PER_BURST = 24;
constexpr std::size_t BODY_BYTES = 30 * MIB;

// Sends `request` from `count` clients at once, each on its own connection, and counts the answers by status
// (0: none, as when a refused client's connection is closed while it still sends).
std::map<int, int> burst(std::uint16_t port, std::string const& request, int count)
{
    std::mutex mutex;
    std::map<int, int> statuses;
    {
        std::vector<std::jthread> clients;
        for (int client = 0; client < count; ++client) {
            clients.emplace_back([&] {
                int status = 0;
                auto connection = RawConnection::open(port);
                if (connection && connection->send(request)) {
                    if (auto reply = connection->read_until("\r\n", EVENT_PATIENCE); reply && reply->size() > 12)
                        status = std::stoi(reply->substr(9, 3));
                }
                std::lock_guard lock(mutex);
                ++statuses[status];
            });
        }
    }
    return statuses;
}

using MemoryAfterBurstsTest = ApplicationMemoryTest;

}

TEST_F(MemoryAfterBurstsTest, BurstsOfLargeBodiesToEitherServerStayBoundedAndAreGivenBack)
{
    ASSERT_FALSE(HasFatalFailure());
    auto const pid = m_app.process().pid();

    // An upload of a 24 MiB image behind a part the route skips, 30 MiB in all; the same each time, so that it is
    // stored once. A bridge command whose argument is a 30 MiB text.
    std::string const boundary = "burst-boundary";
    std::string image = "\x89PNG\r\n\x1A\n";
    for (std::uint64_t index = 0; image.size() < 24 * MIB; ++index)
        image += fmt::format("{:016x}", index * 0x9E3779B97F4A7C15ULL);
    auto const part = [&](char const* name, std::string const& content) {
        return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, content);
    };
    std::string upload = part("file", image) + "--" + boundary + "--\r\n";
    upload = part("note", std::string(BODY_BYTES - upload.size() - part("note", "").size(), 'n')) + upload;
    ASSERT_EQ(upload.size(), BODY_BYTES);
    std::string const upload_request = m_app.upload_head(upload.size(), boundary) + upload;
    std::string command = R"({"cmd":"get_platform","args":{"text":")";
    command += std::string(BODY_BYTES - command.size() - 3, 't') + "\"}}";
    ASSERT_EQ(command.size(), BODY_BYTES);
    std::string const command_request = m_app.command_request(command);

    std::this_thread::sleep_for(1s);
    auto const before = status_mb(pid, "VmRSS");
    ASSERT_TRUE(before);
    PeakWatch watch(pid);
    std::map<int, int> uploads;
    for (int round = 0; round < BURSTS; ++round) {
        for (auto [status, count] : burst(m_app.api_port(), upload_request, BODIES_PER_BURST))
            uploads[status] += count;
    }
    std::map<int, int> commands;
    for (int round = 0; round < BURSTS; ++round) {
        for (auto [status, count] : burst(m_app.ui_port(), command_request, BODIES_PER_BURST))
            commands[status] += count;
    }
    auto const peak = watch.peak();
    auto const after = resident_once_given_back(pid, *before);
    ASSERT_TRUE(after);
    ASSERT_TRUE(m_app.process().running());

    // Uploads go to a file as they arrive: every one is taken. Bridge commands are held in memory, and some may
    // have been turned away; enough were taken to count.
    EXPECT_EQ(uploads[200], BURSTS * BODIES_PER_BURST) << ::testing::PrintToString(uploads);
    EXPECT_GT(commands[200], 0) << ::testing::PrintToString(commands);
    EXPECT_LT(peak - *before, PEAK_LIMIT_MB - IDLE_MB) << "before " << *before << " MB, at the peak " << peak << " MB";
    EXPECT_LT(*after - *before, GIVEN_BACK_WITHIN_MB)
        << "before " << *before << " MB, after (waited up to " << GIVE_BACK_PATIENCE.count() / 1000 << " s) " << *after << " MB";
}
