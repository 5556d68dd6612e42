#pragma once

// Keep-alive load on one route: each connection sends its request again as soon as the answer is in, for a set
// time, and every answer's latency is kept. Also the statistics the figures are made of.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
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

// The value below which `fraction` of `values` lie (nearest rank); 0 for no values.
double percentile(std::vector<double> values, double fraction);

double median(std::vector<double> values);

double milliseconds_between(Clock::time_point from, Clock::time_point to);

}
