#pragma once

// Keep-alive load on one route: each connection sends its request again as soon as the answer is in, for a set
// time, and every answer's latency is kept. Also the statistics the figures are made of.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"

namespace zolta::bench {

struct LoadResult {
    // Milliseconds from writing a request to reading the last byte of its answer, of every answer with the
    // expected status.
    std::vector<double> latencies_ms;
    double seconds { 0 };
    std::size_t failures { 0 };
    // The first failure's text, to show when nothing succeeded.
    std::string first_failure;

    double per_second() const { return seconds > 0 ? static_cast<double>(latencies_ms.size()) / seconds : 0; }
};

// `connections` connections to `port`, each on a thread of its own, sending `request` for `length`.
LoadResult keep_alive_load(std::uint16_t port, std::string const& request, int expected_status, int connections,
    Clock::duration length);

// `count` requests one after another, each on a new connection, as new clients send them; a request that has no
// answer within `timeout` counts as a failure. The latency includes opening the connection.
LoadResult new_client_load(std::uint16_t port, std::string const& request, int expected_status, int count,
    std::chrono::milliseconds timeout);

// Connections that send a request head one header line at a time, a line every `interval`, and never finish
// it (slow or hostile clients), held open until the object goes.
class SlowConnections {
public:
    SlowConnections(std::uint16_t port, std::string const& first_lines, int count,
        std::chrono::milliseconds interval = std::chrono::seconds(2));
    int opened() const { return static_cast<int>(m_connections.size()); }
    // Why the last connection that could not be opened was not.
    std::string const& failure() const { return m_failure; }

private:
    std::vector<RawConnection> m_connections;
    std::string m_failure;
    // Declared last: stopped and joined before the connections close.
    std::jthread m_trickle;
};

// Sends a request head of `head_bytes` (header lines without end) while reading the answer, which a careful
// server gives long before the head is through; answers the answer's status.
Result<int> send_oversized_head(std::uint16_t port, std::size_t head_bytes);

// The value below which `fraction` of `values` lie (nearest rank); 0 for no values.
double percentile(std::vector<double> values, double fraction);

double median(std::vector<double> values);

double milliseconds_between(Clock::time_point from, Clock::time_point to);

}
