#include "support/load_driver.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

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
        threads.emplace_back([&] {
            std::vector<double> latencies;
            std::size_t failures = 0;
            std::string first_failure;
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
                    continue;
                }
                latencies.push_back(milliseconds_between(sent, received));
            }
            std::lock_guard lock(mutex);
            total.latencies_ms.insert(total.latencies_ms.end(), latencies.begin(), latencies.end());
            total.failures += failures;
            if (total.first_failure.empty())
                total.first_failure = std::move(first_failure);
        });
    }
    threads.clear();
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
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
