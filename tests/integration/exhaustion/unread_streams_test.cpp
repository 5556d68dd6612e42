#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

#include "running_app.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The built application, headless under the user's usual limit of open files (1,024 soft, 4,096 hard), with
// the stand-in worker it starts itself: clients holding its REST key ask for streamed chats with prompts of a
// megabyte and never read the answers. Each such stream must cost the application neither a thread nor memory
// that it keeps once the clients have gone.

namespace {

// More streams than the stand-in worker serves at once (64), so that some wait for it, and more prompts than the
// memory allowed to stay behind: the smallest number that shows a thread or a prompt kept for each stream. The
// benchmark (bench/app_figures.cpp) leaves 300 unread and prints the figures.
constexpr std::size_t STREAMS = 96;
// Sent a few at a time, each wave once the streams before it have begun: the bodies' memory then always has room
// for them, and no client is refused for want of it, however slowly the application reads.
constexpr std::size_t WAVE = 16;
constexpr std::size_t PROMPT_BYTES = 1024 * 1024;
// The stand-in worker serves 64 requests at once.
constexpr std::size_t MIN_STREAMS_BEGUN = 60;
constexpr std::uint64_t MAX_THREADS = 64;
constexpr std::uint64_t RESIDENT_SLACK = 64ull * 1024 * 1024;
// How long the memory may take to come back once the clients have gone: a bound for memory kept, far beyond what a
// sanitized build on two busy processors takes.
constexpr auto SETTLE_PATIENCE = scaled(120s);

// A number of the process's /proc status ("Threads", "VmRSS" in KiB).
std::optional<std::uint64_t> status_number(pid_t pid, std::string const& key)
{
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":"))
            return std::stoull(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

std::uint64_t resident_bytes(pid_t pid)
{
    return status_number(pid, "VmRSS").value_or(0) * 1024;
}

// Reads the process's thread count and resident memory every few milliseconds until it goes, keeping the
// highest of each.
class Sampler {
public:
    explicit Sampler(pid_t pid)
        : m_thread([this, pid](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto const threads = status_number(pid, "Threads").value_or(0);
                auto const resident = resident_bytes(pid);
                {
                    std::lock_guard lock(m_mutex);
                    m_most_threads = std::max(m_most_threads, threads);
                    m_most_resident = std::max(m_most_resident, resident);
                }
                std::this_thread::sleep_for(10ms);
            }
        })
    {
    }

    std::uint64_t most_threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_most_threads;
    }

    std::uint64_t most_resident() const
    {
        std::lock_guard lock(m_mutex);
        return m_most_resident;
    }

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_most_threads { 0 };
    std::uint64_t m_most_resident { 0 };
    std::jthread m_thread;
};

class UnreadStreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sanitizer's allocator gives freed memory back as it goes instead of keeping the last 256 MB freed in
        // quarantine, so that resident memory shows what the application still holds (without the sanitizer
        // these do nothing).
        m_app.start("1024:4096", "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0");
        if (HasFatalFailure())
            return;
        auto enabled = m_app.invoke(R"({"cmd":"set_ai_api_enabled","args":{"enabled":true}})");
        ASSERT_TRUE(enabled) << m_app.process().log_text();
        m_api_port = m_app.api_port();
        m_api_key = m_app.api_key();
    }

    void TearDown() override
    {
        m_app.process().terminate(scaled(std::chrono::seconds(60)));
        auto const log = m_app.process().log_text();
        m_app.stop();
        EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    }

    static std::optional<std::string> answered(std::uint16_t port, std::string const& request, std::chrono::milliseconds patience)
    {
        return RunningApp::answered(port, request, patience);
    }

    std::string chat_request(std::string earlier, std::string last) const
    {
        auto messages = Json::array();
        if (!earlier.empty())
            messages.push_back({ { "role", "user" }, { "content", std::move(earlier) } });
        messages.push_back({ { "role", "user" }, { "content", std::move(last) } });
        auto const body = Json({ { "model", "standin-chat" }, { "stream", true }, { "messages", std::move(messages) } }).dump();
        return fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-api-key: {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            m_api_port, m_api_key, body.size(), body);
    }

    RunningApp m_app;
    std::uint16_t m_api_port { 0 };
    std::string m_api_key;
};

}

TEST_F(UnreadStreamsTest, UnreadStreamedChatsWithLargePromptsTakeNoThreadEachAndGiveTheirMemoryBack)
{
    // A chat read to its end first: the worker runs, and the application's loops and pools have all worked.
    {
        auto warm = RawConnection::open(m_api_port);
        ASSERT_TRUE(warm);
        ASSERT_TRUE(warm->send(chat_request("", "hello there")));
        ASSERT_TRUE(warm->read_until("data: [DONE]\n\n", EVENT_PATIENCE)) << m_app.process().log_text();
    }
    pid_t const pid = m_app.process().pid();
    auto const resident_before = resident_bytes(pid);

    // Prompts of a megabyte, whose last message (a tenth of it, which the stand-in's answer repeats a word to a
    // frame) keeps the stand-in worker's own streams short: it serves 64 requests at once, and one whose
    // answer stalls holds a thread of it for seconds, which would starve its health probe.
    std::string const word = std::string(1023, 'w') + " ";
    std::string context_text;
    std::string question;
    while (question.size() < PROMPT_BYTES / 10)
        question += word;
    while (context_text.size() + question.size() < PROMPT_BYTES)
        context_text += word;
    std::string const request = chat_request(std::move(context_text), std::move(question));

    std::optional<std::uint64_t> most_threads;
    std::uint64_t most_resident = 0;
    std::uint64_t resident_after = 0;
    {
        Sampler sampler(pid);
        // Clients that send their request and never read: what the server answers stays in their sockets'
        // buffers, where the test looks at it without taking it.
        std::vector<std::optional<RawConnection>> clients(STREAMS);
        std::atomic<std::size_t> sent { 0 };
        // The worker takes as many chats at once as it has threads, and the application's relays wait for the
        // rest; a stream opens as the worker takes its chat, and its answer then waits, unread, in the
        // application's and the client's buffers. The measure counts once the worker has been full.
        auto streams_begun = [&] {
            return static_cast<std::size_t>(std::ranges::count_if(
                clients, [](auto const& client) { return client && client->waiting_begins_with("HTTP/1.1 200"); }));
        };
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        for (std::size_t first = 0; first < STREAMS; first += WAVE) {
            {
                // Sent side by side: a client the server refuses on its head may find its body left unread.
                std::vector<std::jthread> senders;
                for (std::size_t index = first; index < std::min(first + WAVE, STREAMS); ++index) {
                    senders.emplace_back([&, index] {
                        clients[index] = RawConnection::open(m_api_port);
                        if (clients[index] && clients[index]->send(request))
                            ++sent;
                    });
                }
            }
            auto const awaited = std::min(first + WAVE, MIN_STREAMS_BEGUN);
            while (streams_begun() < awaited && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(sent.load(), STREAMS / 2) << m_app.process().log_text();
        EXPECT_GE(streams_begun(), MIN_STREAMS_BEGUN) << m_app.process().log_text();
        // A while with the streams open and stalled, for the sampler to see them.
        std::this_thread::sleep_for(3s);

        // The clients go, without having read a byte, and the memory comes back.
        for (auto& client : clients) {
            if (client)
                client->abort();
        }
        clients.clear();
        // The reading that ends the wait is the one judged: the memory moves by a page or two while the process
        // runs, and a later look could find it a page above the bound it was just seen within.
        auto const settled = std::chrono::steady_clock::now() + SETTLE_PATIENCE;
        resident_after = resident_bytes(pid);
        while (resident_after > resident_before + RESIDENT_SLACK && std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(100ms);
            resident_after = resident_bytes(pid);
        }
        most_threads = sampler.most_threads();
        most_resident = sampler.most_resident();
    }
    RecordProperty("threads_at_most", std::to_string(most_threads.value_or(0)));
    RecordProperty("resident_mb_before", std::to_string(resident_before >> 20));
    RecordProperty("resident_mb_at_most", std::to_string(most_resident >> 20));
    RecordProperty("resident_mb_after", std::to_string(resident_after >> 20));
    ASSERT_TRUE(most_threads);
    EXPECT_LE(*most_threads, MAX_THREADS) << "threads while " << STREAMS << " unread streams were open";
    EXPECT_LE(resident_after, resident_before + RESIDENT_SLACK)
        << "resident memory " << resident_before / 1024 / 1024 << " MB before, " << most_resident / 1024 / 1024
        << " MB at most, " << resident_after / 1024 / 1024 << " MB after the clients went (waited up to "
        << SETTLE_PATIENCE.count() / 1000 << " s)";

    // The application goes on answering.
    EXPECT_TRUE(answered(m_api_port, fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", m_api_port), EVENT_PATIENCE));
}
