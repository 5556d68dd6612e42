#include <gtest/gtest.h>

#include <stop_token>

#include "worker/worker_calls_stop.h"
#include "worker/worker_client.h"

using namespace zolta;

namespace {

// Every run goes out through this request (the page's runs, the REST runs and their streamed form): however late a
// busy worker begins its answer, no timer fails the run; the caller's stop and the exit's are what end its wait.
TEST(RunRequest, WaitsForTheFirstAnswerUntilTheExitOrTheCallerStops)
{
    std::stop_source exiting;
    set_worker_calls_stop(exiting.get_token());
    HttpRequest const run = WorkerClient("http://127.0.0.1:3838", "token").run_request();
    set_worker_calls_stop({});

    EXPECT_EQ(run.method, HttpMethod::Post);
    EXPECT_EQ(run.url, "http://127.0.0.1:3838/runner/run");
    EXPECT_FALSE(run.timeout);
    EXPECT_FALSE(run.answer_timeout);
    EXPECT_FALSE(run.connect_timeout);
    EXPECT_FALSE(run.stop.stop_requested());
    exiting.request_stop();
    EXPECT_TRUE(run.stop.stop_requested());
}

}
