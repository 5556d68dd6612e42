#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/queue_commands_fixture.h"
#include "support/standin_worker.h"

using namespace zolta;
using nlohmann::ordered_json;

namespace {

// Open browsers make profiles busy for the queue, so the browser commands tell the web UI about the queue too.
class QueueBrowserEventsTest : public QueueCommandsFixture {
protected:
    void SetUp() override
    {
        QueueCommandsFixture::SetUp();
        shell::bind_browser_commands(bindings());
        add_profile("p1", "One");
        StandinWorkerOptions options;
        options.token = state->worker_token();
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
    }

    std::unique_ptr<StandinWorker> worker;
};

TEST_F(QueueBrowserEventsTest, OpeningAndClosingABrowserSendsTheQueueSnapshot)
{
    must_call("open_profile_browser", { { "id", "p1" } });
    EXPECT_TRUE(scheduler_woken());
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed" }));
    EXPECT_EQ(last_payload()["openBrowserProfileIds"], ordered_json::array({ "p1" }));

    // Without this the opening's event would still be recorded, and the one-element comparison
    // after the close would fail.
    clear_events();
    // The session is closed under the profile's own id, the only id the open call was given.
    EXPECT_EQ(must_call("close_profile_browser", { { "sessionId", "p1" } }), ordered_json(true));
    EXPECT_TRUE(scheduler_woken());
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed" }));
    // The list must be present and empty; a missing or null field would not equal an empty array.
    EXPECT_EQ(last_payload()["openBrowserProfileIds"], ordered_json::array());
}

}
