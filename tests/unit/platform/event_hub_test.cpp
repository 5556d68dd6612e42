/*
 * Attaches lambdas to an EventHub that record what they receive, then compares those records with
 * what was emitted. An Attachment keeps its sink registered until detach is called or the handle
 * goes out of scope, and the tests steer delivery through these handles. Two tests emit from other
 * threads; the rest read their records right after emit, so they count on the sinks having run by
 * the time the outermost emit returns.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event_hub.h"

using namespace zolta::platform;

TEST(EventHub, FansEveryEventOutToEverySinkInIdOrder)
{
    EventHub hub;
    constexpr int SINKS = 3;
    constexpr int THREADS = 4;
    constexpr int EVENTS_PER_THREAD = 250;
    // Each sink appends to its own inner vector without a lock while four threads emit, so the
    // test relies on the hub running a given sink for one event at a time.
    std::vector<std::vector<std::uint64_t>> seen(SINKS);
    std::vector<EventHub::Attachment> attachments;
    for (int sink = 0; sink < SINKS; ++sink)
        attachments.push_back(hub.attach([&seen, sink](BridgeEvent const& event) { seen[sink].push_back(event.id); }));

    std::vector<std::jthread> emitters;
    for (int thread = 0; thread < THREADS; ++thread) {
        emitters.emplace_back([&hub, thread] {
            for (int index = 0; index < EVENTS_PER_THREAD; ++index)
                hub.emit("runner-event", { { "thread", thread }, { "index", index } });
        });
    }
    // Destroying the jthreads joins them, so all emits are over before the ids are read.
    emitters.clear();

    for (auto const& ids : seen) {
        ASSERT_EQ(ids.size(), std::size_t(THREADS * EVENTS_PER_THREAD));
        // Ids start at 1 and have no gaps: 4 threads with 250 events each give 1 to 1000, so index
        // 0 holds id 1 and index 999 holds id 1000.
        for (std::size_t index = 0; index < ids.size(); ++index)
            EXPECT_EQ(ids[index], index + 1);
    }
}

TEST(EventHub, DeliversNameAndPayloadAndStopsAtDetach)
{
    EventHub hub;
    std::vector<BridgeEvent> first;
    std::vector<BridgeEvent> second;
    auto keep = hub.attach([&](BridgeEvent const& event) { first.push_back(event); });
    {
        // Ends with the inner block, so second hears one event while keep goes on to hear two.
        auto scoped = hub.attach([&](BridgeEvent const& event) { second.push_back(event); });
        hub.emit("zolta-open-store", "my-flow");
    }
    hub.emit("queue-desktop-notify");
    keep.detach();
    hub.emit("flow-covers-updated");

    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].event, "zolta-open-store");
    EXPECT_EQ(first[0].payload, "my-flow");
    EXPECT_EQ(first[1].event, "queue-desktop-notify");
    EXPECT_TRUE(first[1].payload.is_null());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(hub.sink_count(), 0u);
    EXPECT_EQ(to_json(first[0]), nlohmann::json::parse(R"({"event":"zolta-open-store","id":1,"payload":"my-flow"})"));
}

TEST(EventHub, NoSinkRunsAfterItsDetachReturns)
{
    EventHub hub;
    std::atomic<bool> detached { false };
    std::atomic<int> late_calls { 0 };
    auto attachment = hub.attach([&](BridgeEvent const&) {
        if (detached)
            ++late_calls;
    });
    std::atomic<bool> running { true };
    std::jthread emitter([&] {
        while (running)
            hub.emit("runner-event");
    });
    // The number emit returns grows with the events, so the hub has been busy from two threads
    // before the detach.
    while (hub.emit("warm-up") < 200) {
    }
    attachment.detach();
    // Set only once detach has returned: a call that ends during the detach is not counted, a
    // later one is.
    detached = true;
    auto after = hub.emit("probe");
    while (hub.emit("more") < after + 200) {
    }
    // Must come before the join, since the emitter loops until it reads false.
    running = false;
    emitter.join();
    EXPECT_EQ(late_calls, 0);
}

TEST(EventHub, SinksMayEmitDetachAndFailWithoutHarmingOthers)
{
    EventHub hub;
    std::vector<std::string> seen;
    // Declared ahead of the attach so that the sink can capture it and detach itself from within
    // its own call.
    EventHub::Attachment self;
    // Throws on each event, so the other sink's full record shows that the exception stops neither
    // emit nor the remaining delivery.
    auto thrower = hub.attach([](BridgeEvent const&) { throw std::runtime_error("transport gone"); });
    self = hub.attach([&](BridgeEvent const& event) {
        seen.push_back(event.event);
        if (event.event == "first")
            hub.emit("nested");
        if (event.event == "last")
            self.detach();
    });
    hub.emit("first");
    hub.emit("last");
    hub.emit("after");
    EXPECT_EQ(seen, (std::vector<std::string> { "first", "nested", "last" }));
}

TEST(EventHub, RecordersHearEveryEventBeforeThePagesAndCountAsNone)
{
    EventHub hub;
    std::vector<std::string> heard;
    std::vector<std::size_t> detaches;
    auto watch = hub.watch_detaches([&](std::size_t sinks) { detaches.push_back(sinks); });
    auto page = hub.attach([&](BridgeEvent const& event) { heard.push_back("page " + event.event); });
    // Attached after the page yet expected to hear "first" before it, and left out of sink_count.
    auto recorder = hub.attach_recorder([&](BridgeEvent const& event) { heard.push_back("recorder " + event.event); });
    EXPECT_EQ(hub.sink_count(), 1u);
    hub.emit("first");
    recorder.detach();
    hub.emit("second");
    EXPECT_EQ(heard, (std::vector<std::string> { "recorder first", "page first", "page second" }));
    EXPECT_TRUE(detaches.empty()) << "a recorder's detach was told as a page's";
    page.detach();
    // The watcher is given the number of page sinks left, here 0.
    EXPECT_EQ(detaches, (std::vector<std::size_t> { 0 }));
}
