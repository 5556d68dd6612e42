#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_server.h"
#include "support/slow_clients.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

TEST(SlowClients, TwoThousandSlowConnectionsHoldNoThreadAndKeepNobodyWaiting)
{
    ASSERT_TRUE(raise_open_file_limit(8192)) << "this test needs some 4,100 descriptors";
    net::HttpRouter router;
    router.add("GET", "/health", [](net::HttpRequest const&) { return net::HttpResponse::json(200, R"({"ok":true})"); });
    auto server = net::HttpServer::start({}, std::move(router));
    ASSERT_TRUE(server) << server.error();
    std::string const request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(answer_time_ms((*server)->port(), request));
    auto const threads_before = thread_count();

    SlowClients slow((*server)->port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 2000);
    ASSERT_EQ(slow.opened(), 2000u);
    // The first new client may wait while the server takes in the burst of connections that came before it;
    // from then on the slow connections keep nobody waiting.
    ASSERT_TRUE(answer_time_ms((*server)->port(), request));
    for (int probe = 0; probe < 20; ++probe) {
        auto took = answer_time_ms((*server)->port(), request);
        ASSERT_TRUE(took) << "probe " << probe << " got no answer";
        EXPECT_LT(*took, PROMPT_ANSWER_MS) << "probe " << probe;
    }
    // The slow clients' trickle and a handler thread at most.
    EXPECT_LE(thread_count(), threads_before + 3);
    (*server)->stop();
}
