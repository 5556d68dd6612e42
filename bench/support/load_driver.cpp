/*
 * Drives HTTP load over raw loopback connections and reduces the latencies to figures. The load
 * functions count an answer with the expected status as a latency and anything else as a failure,
 * keeping one failure text for display. SlowConnections and send_oversized_head instead put a
 * server under awkward request heads. Threads work on their own connections and local results, and
 * merge under a lock only once their sending is over.
 */
#include "support/load_driver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace zolta::bench {

LoadResult keep_alive_load(std::uint16_t port, std::string const& request, int expected_status, int connections,
    Clock::duration length)
{
    LoadResult total;
    std::mutex mutex;
    // Every connection is open before the clock starts, so the figure is the server's steady state.
    std::vector<RawConnection> opened;
    for (int index = 0; index < connections; ++index) {
        auto connection = RawConnection::open(port);
        if (!connection) {
            // No load has run, so seconds stays 0 and per_second() answers 0.
            total.failures = 1;
            total.first_failure = connection.error();
            return total;
        }
        opened.push_back(std::move(*connection));
    }

    auto const start = Clock::now();
    auto const deadline = start + length;
    std::vector<std::jthread> threads;
    for (auto& connection : opened) {
        // The capture refers to the element of `opened`, not to the loop variable, so the vector
        // must not grow or go away until the threads are joined.
        threads.emplace_back([&] {
            std::vector<double> latencies;
            std::size_t failures = 0;
            std::string first_failure;
            // The deadline is checked only between requests: one sent just before it is still
            // waited for and counted.
            while (Clock::now() < deadline) {
                auto const sent = Clock::now();
                auto answer = connection.exchange(request);
                auto const received = Clock::now();
                if (!answer || answer->status != expected_status) {
                    ++failures;
                    if (first_failure.empty())
                        first_failure = answer ? "status " + std::to_string(answer->status) : answer.error();
                    // A connection that failed is of no further use.
                    if (!answer)
                        break;
                    // An unexpected status still came with a fully read answer, so the connection
                    // is in step for the next request.
                    continue;
                }
                latencies.push_back(milliseconds_between(sent, received));
            }
            std::lock_guard lock(mutex);
            total.latencies_ms.insert(total.latencies_ms.end(), latencies.begin(), latencies.end());
            total.failures += failures;
            // This keeps the failure of the first thread to get here, which need not be the
            // earliest in time.
            if (total.first_failure.empty())
                total.first_failure = std::move(first_failure);
        });
    }
    // Destroying the threads joins them, so `total` is complete and unshared from here on. The
    // time is taken afterwards and so covers the last answers.
    threads.clear();
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total;
}

LoadResult new_client_load(std::uint16_t port, std::string const& request, int expected_status, int count,
    std::chrono::milliseconds timeout)
{
    LoadResult total;
    auto const start = Clock::now();
    for (int index = 0; index < count; ++index) {
        auto const sent = Clock::now();
        auto connection = RawConnection::open(port, timeout);
        auto answer = connection ? connection->exchange(request) : Result<RawResponse>(fail(connection.error()));
        if (!answer || answer->status != expected_status) {
            ++total.failures;
            if (total.first_failure.empty())
                total.first_failure = answer ? "status " + std::to_string(answer->status) : answer.error();
            continue;
        }
        // The clock is read before the connection closes at the end of the pass, so closing is not
        // part of the latency.
        total.latencies_ms.push_back(milliseconds_between(sent, Clock::now()));
    }
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total;
}

SlowConnections::SlowConnections(std::uint16_t port, std::string const& first_lines, int count,
    std::chrono::milliseconds interval)
{
    for (int index = 0; index < count; ++index) {
        auto connection = RawConnection::open(port, std::chrono::seconds(5));
        if (!connection) {
            m_failure = connection.error();
            break;
        }
        if (auto sent = connection->send(first_lines); !sent) {
            m_failure = sent.error();
            break;
        }
        m_connections.push_back(std::move(*connection));
    }
    // Started only once m_connections is filled, since the thread walks it without a lock. It
    // holds `this`, so the object must stay at its address.
    m_trickle = std::jthread([this, interval](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Waiting on the stop token ends the thread at once when a stop is requested, not after
        // the rest of the interval. The mutex guards nothing and is there because the wait needs a
        // lock.
        while (!wake.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); })) {
            for (auto& connection : m_connections)
                (void)connection.send("X-Slow: 1\r\n");
        }
    });
}

Result<int> send_oversized_head(std::uint16_t port, std::size_t head_bytes)
{
    auto connection = TRY(RawConnection::open(port, std::chrono::seconds(30)));
    std::string block;
    // Each line is 1012 bytes, so the block ends at 1037 lines or 1049444 bytes. The head goes out
    // in whole blocks and can therefore exceed `head_bytes`.
    while (block.size() < 1024 * 1024)
        block += "X-Filler: " + std::string(1000, 'a') + "\r\n";
    std::atomic<bool> answered { false };
    // The head goes out on a thread of its own while the answer is read here; a server that answers early
    // and closes ends the sending.
    std::jthread sender([&] {
        if (!connection.send(fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port)))
            return;
        for (std::size_t sent = 0; sent < head_bytes && !answered; sent += block.size()) {
            if (!connection.send(block))
                return;
        }
        (void)connection.send("\r\n");
    });
    auto answer = connection.read_response();
    // Set after a failed read as well, so the sender stops at its next block either way.
    answered = true;
    sender.join();
    if (!answer)
        return fail(answer.error());
    return answer->status;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    // For 5 values and 0.5 the rank is ceil(2.5) = 3, the third smallest; for 4 values it is 2,
    // the lower of the middle two.
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    // A fraction of 0 gives rank 0, which would make `rank - 1` wrap around.
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1), values.end());
    return values[rank - 1];
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

double milliseconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}
