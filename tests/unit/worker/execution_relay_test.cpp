#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/free_port.h"
#include "worker/execution_relay.h"

using namespace zolta;
using namespace std::chrono_literals;


// The worker may be starting, or restarting on another port: the relay asks for its address at every attempt and
// waits longer each time, up to its bound, until the application stops.
TEST(ExecutionRelay, ConnectsAgainAfterLongerWaitsUpToItsBoundUntilStopped)
{
    ClosedPort worker;
    std::stop_source stop;
    std::vector<std::chrono::milliseconds> waits;
    int addresses_asked = 0;
    ExecutionRelayHooks hooks;
    hooks.client = [&] {
        ++addresses_asked;
        return WorkerClient(fmt::format("http://127.0.0.1:{}", worker.port()), "token");
    };
    hooks.on_event = [](nlohmann::ordered_json) { FAIL() << "a refused connection hands out no event"; };
    hooks.wait = [&](std::chrono::milliseconds delay, std::stop_token const&) {
        waits.push_back(delay);
        if (waits.size() == 6)
            stop.request_stop();
    };
    follow_worker_executions(hooks, stop.get_token());
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds> { 1000ms, 2000ms, 4000ms, 5000ms, 5000ms, 5000ms }));
    EXPECT_EQ(addresses_asked, 6);
}
