#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "support/raw_connection.h"
#include "support/timing_slack.h"

// What the serving tests measure of their own process, from /proc/self/status.
inline std::optional<std::uint64_t> process_status_number(std::string const& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":"))
            return std::stoull(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

inline std::uint64_t thread_count()
{
    return process_status_number("Threads").value_or(0);
}

inline std::uint64_t resident_bytes()
{
    return process_status_number("VmRSS").value_or(0) * 1024;
}

// Many connections held open at once need more descriptors than a shell's usual soft limit of 1,024.
inline bool raise_open_file_limit(rlim_t wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// Clients that open a connection, send `first_line` and then `drip` every `interval`, never finishing: by
// default a request head one header line at a time; each holds its connection open for as long as the server
// lets it.
class SlowClients {
public:
    SlowClients(std::uint16_t port, std::string const& first_line, std::size_t count,
        std::chrono::milliseconds interval = std::chrono::seconds(2), std::string drip = "X-Slow: 1\r\n")
    {
        m_connections.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            auto connection = RawConnection::open(port);
            if (!connection || !connection->send(first_line))
                break;
            m_connections.push_back(std::move(*connection));
        }
        m_trickle = std::jthread([this, interval, drip = std::move(drip)](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); })) {
                for (auto& connection : m_connections)
                    (void)connection.send(drip);
            }
        });
    }

    // Every connection that could be opened and written to.
    std::size_t opened() const { return m_connections.size(); }

private:
    std::vector<RawConnection> m_connections;
    // Declared last: stopped and joined before the connections close.
    std::jthread m_trickle;
};

// The milliseconds a new client waits for the answer to one whole request on a fresh connection, or nothing
// when no answer came within `patience`.
inline std::optional<double> answer_time_ms(std::uint16_t port, std::string const& request,
    std::chrono::milliseconds patience = EVENT_PATIENCE)
{
    auto const began = std::chrono::steady_clock::now();
    if (!ok_reply(port, request, patience))
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}
