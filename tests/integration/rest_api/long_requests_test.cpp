/*
 * Checks how the server counts long requests, the ones that wait on the worker, apart from short
 * ones. Runs are started on threads of their own against a flow that does not finish, and the
 * count in api->long_requests() shows when they have all arrived. The bound is then set to that
 * count, so that the next run is refused while short routes still answer. Stopping worker_calls is
 * what ends the waiting runs, and each way out of that test must do it before the futures are
 * destroyed. Two further tests cover the route table and a listener that fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "rest_api/route_table.h"
#include "rest_server_fixture.h"
#include "support/raw_connection.h"

using namespace zolta;
using namespace zolta::rest_api;
using Json = nlohmann::json;

namespace {

class LongRequestsTest : public ServingRestServerFixture {
protected:
    void SetUp() override
    {
        ServingRestServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The file is named after the first argument, and the routes below find the flow as
        // "hangs". Its single node keeps a run open until the worker calls are stopped.
        write_user_flow("hangs", { { "id", "hangs" }, { "nodes", Json::array({ { { "id", "h" }, { "type", "standin_hang" } } }) } });
    }

    bool wait_for_long_requests(std::size_t count)
    {
        // Asks for at least the count, so a further request arriving in between does not make the
        // wait miss its moment.
        return wait_for_status([&] { return api->long_requests().in_use() >= count; });
    }
};

TEST_F(LongRequestsTest, ShortRoutesAnswerWhileManyRunsWaitAndARunPastTheBoundIsRefused)
{
    constexpr std::size_t HANGING_RUNS = 40;
    std::vector<std::future<zolta::HttpResponse>> runs;
    for (std::size_t index = 0; index < HANGING_RUNS; ++index) {
        auto route = index % 2 == 0 ? "/api/v1/flows/hangs/run" : "/api/v1/flows/hangs/stream";
        // The async policy gives each run its own thread; a deferred one would not send anything
        // until its future was asked. The route is captured by value because the loop variable
        // ends with the pass.
        runs.push_back(std::async(std::launch::async, [this, route] {
            auto built = request(HttpMethod::Post, route);
            built.timeout = EVENT_PATIENCE;
            built.set_json_body(Json::object());
            // A failed send becomes an empty response instead of an exception, so the report of
            // early answers below can print it like the others.
            return http_send(built).value_or(zolta::HttpResponse {});
        }));
    }
    // Not all runs arrived, so some were probably answered early. Only futures that are ready are
    // read, since get() on a waiting one would block.
    if (!wait_for_long_requests(HANGING_RUNS)) {
        std::string answered;
        for (auto& run : runs)
            if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                auto response = run.get();
                answered += std::to_string(response.status) + " " + response.body + "\n";
            }
        // Must come before FAIL(), which returns: the destructor of a future from std::async waits
        // for its thread, and the hanging runs end only through this stop.
        worker_calls.request_stop();
        FAIL() << api->long_requests().in_use() << " runs waiting; answered early:\n" << answered;
    }

    for (char const* path : { "/api/v1/health", "/api/v1/flows", "/api/v1/queue/tasks", "/api/v1/profiles",
             "/api/docs.json" })
        EXPECT_EQ(get(path).status, 200) << path;

    // With 40 runs in progress and a capacity of 40 no place is left, so the 41st is refused.
    // Lowering the bound to the current count avoids having to start as many runs as the default
    // allows.
    api->long_requests().set_capacity(HANGING_RUNS);
    for (char const* route : { "/api/v1/flows/hangs/run", "/v1/chat/completions" }) {
        auto refused = post_json(route, Json::object());
        EXPECT_EQ(refused.status, 503) << route;
        EXPECT_EQ(body_of(refused), Json({ { "error", "Too many runs in progress" } })) << route;
    }
    // Short requests are never refused for load.
    EXPECT_EQ(get("/api/v1/health").status, 200);

    // Quitting ends every run at once; none of them waits for the worker.
    worker_calls.request_stop();
    // The runs end through the stop, not by their own time-out, and each must be ready before the
    // vector goes out of scope.
    for (auto& run : runs)
        ASSERT_EQ(run.wait_for(EVENT_PATIENCE), std::future_status::ready);
    // A client may have its answer shortly before the server gives the place back, so the count is
    // waited for and not read once.
    EXPECT_TRUE(wait_for_status([&] { return api->long_requests().in_use() == 0; }));
}

TEST_F(LongRequestsTest, EveryLongRouteIsInTheTable)
{
    auto table = rest_route_table();
    // Method, pattern and length must all match on one route. A key that is listed as long but
    // misspelt, or whose route is marked short, fails here.
    for (auto const& key : long_routes()) {
        bool const found = std::ranges::any_of(table.routes(), [&](RestRoute const& route) {
            return route.method == key.method && route.pattern == key.pattern && route.length == RequestLength::Long;
        });
        EXPECT_TRUE(found) << key.method << " " << key.pattern;
    }
    auto health = std::ranges::find(table.routes(), std::string("/api/v1/health"), &RestRoute::pattern);
    ASSERT_NE(health, table.routes().end());
    EXPECT_EQ(health->length, RequestLength::Short);
}

TEST_F(LongRequestsTest, AListenerThatDiesLeavesTheServerStoppedWithItsError)
{
    // Finds the server's own listening socket in this process by its port and shuts it down from
    // outside, so that accepting fails without anyone having asked the server to stop.
    int const listener = listening_socket_on(api->listening_port().value_or(0));
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);
    // The server notices the dead socket on its own thread, so the change of state has to be
    // waited for before info() is read.
    ASSERT_TRUE(wait_for_status([&] { return !api->is_running(); }));
    auto info = api->info(std::nullopt, true, std::nullopt);
    EXPECT_FALSE(info.running);
    ASSERT_TRUE(info.error);
    EXPECT_TRUE(info.error->starts_with("REST API server stopped: ")) << *info.error;
}

}
