#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/event_feed.h"

using namespace zolta;
using namespace zolta::platform;
using Json = nlohmann::json;

namespace {

// A page's end of the feed: the records of the frames it was given, a room of so many frames (none: no limit),
// and whether it was cut.
struct Page {
    std::vector<Json> records;
    std::optional<std::size_t> room;
    bool cut { false };
    EventFeed::Subscription subscription;

    void subscribe(EventFeed& feed, std::optional<std::uint64_t> last_seen)
    {
        cut = false;
        subscription = feed.subscribe(
            last_seen,
            [this](std::string_view frame) {
                if (room && *room == 0)
                    return false;
                if (room)
                    --*room;
                auto data = frame.find("data: ");
                auto record = Json::parse(frame.substr(data + 6, frame.find('\n', data) - data - 6));
                // The frame's id line names the record's id, which the reader gives back when it connects again.
                EXPECT_EQ(frame.substr(0, frame.find('\n')), "id: " + std::to_string(record["id"].get<std::uint64_t>()));
                records.push_back(std::move(record));
                return true;
            },
            [this] { cut = true; });
    }

    std::uint64_t last_id() const { return records.back()["id"].get<std::uint64_t>(); }

    std::vector<std::uint64_t> ids() const
    {
        std::vector<std::uint64_t> ids;
        for (auto const& record : records)
            ids.push_back(record["id"].get<std::uint64_t>());
        return ids;
    }
};

std::vector<std::uint64_t> ids_from(std::uint64_t first, std::uint64_t last)
{
    std::vector<std::uint64_t> ids;
    for (auto id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

void emit_numbered(EventHub& hub, int count)
{
    for (int index = 0; index < count; ++index)
        hub.emit("runner-event", { { "index", index } });
}

}

TEST(EventFeed, APageThatConnectsAgainIsGivenWhatItMissedOrToldToReload)
{
    struct Case {
        char const* name;
        // The last id the page read when it connects again, by the events sent before; none for a new page.
        std::optional<std::uint64_t> last_seen;
        std::vector<std::uint64_t> replayed;
        bool reload;
    } const cases[] = {
        { "a new page", std::nullopt, {}, false },
        { "a page that read everything", 10, {}, false },
        { "a page that missed some", 6, { 7, 8, 9, 10 }, false },
        { "a page that missed the oldest kept", 4, { 5, 6, 7, 8, 9, 10 }, false },
        { "a page that missed more than is kept", 3, {}, true },
        { "a page of another run of the application", 11, {}, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EventHub hub;
        // Six frames of these are kept.
        EventFeed feed(hub, { .replay_events = 6 });
        emit_numbered(hub, 10);
        Page page;
        page.subscribe(feed, test.last_seen);
        if (test.reload) {
            ASSERT_EQ(page.records.size(), 1u);
            EXPECT_EQ(page.records[0], (Json { { "event", RELOAD_EVENT }, { "id", 10 }, { "payload", nullptr } }));
        } else {
            EXPECT_EQ(page.ids(), test.replayed);
        }
        // Live events follow whatever came first, in order.
        page.records.clear();
        emit_numbered(hub, 2);
        EXPECT_EQ(page.ids(), ids_from(11, 12));
        EXPECT_EQ(page.records[0]["payload"], (Json { { "index", 0 } }));
    }
}

TEST(EventFeed, APageWithoutRoomIsCutAndResumesWithEveryEventInOrder)
{
    EventHub hub;
    EventFeed feed(hub);
    Page page;
    page.room = 3;
    page.subscribe(feed, std::nullopt);
    emit_numbered(hub, 10);
    EXPECT_TRUE(page.cut);
    EXPECT_EQ(page.ids(), ids_from(1, 3));

    // Each time it connects again it takes what fits, until it has caught up; the events sent meanwhile follow.
    int reconnects = 0;
    while (page.cut && ++reconnects < 10) {
        page.room = 4;
        page.subscribe(feed, page.last_id());
        hub.emit("runner-event", { { "index", 100 + reconnects } });
    }
    page.room.reset();
    auto const last = hub.emit("probe");
    EXPECT_FALSE(page.cut);
    EXPECT_EQ(page.ids(), ids_from(1, last));
}

TEST(EventFeed, LargePayloadsAreHeldApartUntilEveryPageToldOfThemHasFetchedThem)
{
    EventHub hub;
    EventFeed feed(hub, { .inline_bytes = 64 });
    Page first;
    Page second;
    first.subscribe(feed, std::nullopt);
    second.subscribe(feed, std::nullopt);
    std::string const large(100, 'x');
    auto const node_done = hub.emit("runner-event", { { "type", "node_done" }, { "output", large } });
    auto const flow_output = hub.emit("runner-event", { { "type", "flow_output" }, { "output", large } });
    auto const flow_done = hub.emit("runner-event", { { "type", "flow_done" }, { "success", true } });

    for (auto const* page : { &first, &second }) {
        ASSERT_EQ(page->ids(), (std::vector<std::uint64_t> { node_done, flow_output, flow_done }));
        auto const held_size = nlohmann::ordered_json { { "type", "node_done" }, { "output", large } }.dump().size();
        EXPECT_EQ(page->records[0], (Json { { "event", "runner-event" }, { "id", node_done }, { "held", held_size } }));
        EXPECT_FALSE(page->records[1].contains("payload"));
        EXPECT_EQ(page->records[2]["payload"], (Json { { "type", "flow_done" }, { "success", true } }));
    }

    auto payload = feed.held_payload(flow_output);
    ASSERT_TRUE(payload);
    EXPECT_EQ(**payload, nlohmann::ordered_json({ { "type", "flow_output" }, { "output", large } }).dump());
    EXPECT_TRUE(feed.held_payload(flow_output));
    // Both pages have it: it is let go, and the other stays for the pages that have not.
    EXPECT_EQ(feed.held_payload(flow_output).error(), fmt::format("The payload of event {} is no longer kept", flow_output));
    EXPECT_TRUE(feed.held_payload(node_done));
    EXPECT_EQ(feed.held_payload(flow_done).error(), fmt::format("The payload of event {} is no longer kept", flow_done));
}

TEST(EventFeed, HeldPayloadsStayWithinTheirBoundsOfBytesAndTime)
{
    auto const payload = Json { { "output", std::string(100, 'x') } };
    auto const bytes = payload.dump().size();
    {
        SCOPED_TRACE("two fit at once: the oldest goes for the third");
        EventHub hub;
        EventFeed feed(hub, { .inline_bytes = 64, .held_bytes = 2 * bytes });
        Page page;
        page.subscribe(feed, std::nullopt);
        auto const first = hub.emit("runner-event", payload);
        auto const second = hub.emit("runner-event", payload);
        auto const third = hub.emit("runner-event", payload);
        EXPECT_EQ(feed.held_bytes(), 2 * bytes);
        EXPECT_FALSE(feed.held_payload(first));
        EXPECT_TRUE(feed.held_payload(second));
        EXPECT_TRUE(feed.held_payload(third));
        // One larger than every held payload together is not held at all.
        EXPECT_FALSE(feed.held_payload(hub.emit("runner-event", { { "output", std::string(3 * bytes, 'x') } })));
    }
    {
        SCOPED_TRACE("a payload no page fetches in time goes");
        EventHub hub;
        EventFeed feed(hub, { .inline_bytes = 64, .held_for = std::chrono::milliseconds(0) });
        Page page;
        page.subscribe(feed, std::nullopt);
        EXPECT_FALSE(feed.held_payload(hub.emit("runner-event", payload)));
        EXPECT_EQ(feed.held_bytes(), 0u);
    }
    {
        SCOPED_TRACE("a payload no page was told of is not held");
        EventHub hub;
        EventFeed feed(hub, { .inline_bytes = 64 });
        auto const unseen = hub.emit("runner-event", payload);
        EXPECT_EQ(feed.held_bytes(), 0u);
        // A page that resumes past it finds its frame, and the failed fetch tells it to reload.
        Page page;
        page.subscribe(feed, unseen - 1);
        ASSERT_EQ(page.ids(), (std::vector<std::uint64_t> { unseen }));
        EXPECT_EQ(page.records[0]["held"], bytes);
        EXPECT_FALSE(feed.held_payload(unseen));
    }
}

TEST(EventFeed, StopCutsEveryPageAndTakesNoMoreEvents)
{
    EventHub hub;
    EventFeed feed(hub);
    // It keeps the events for the pages and is no page itself.
    EXPECT_EQ(hub.sink_count(), 0u);
    Page page;
    page.subscribe(feed, std::nullopt);
    feed.stop();
    EXPECT_TRUE(page.cut);
    Page late;
    late.subscribe(feed, std::nullopt);
    EXPECT_TRUE(late.cut);
}

TEST(EventFeed, WhatAPageKeepsOutlivesACutForFallingBehindByItsGraceAndNoLonger)
{
    // What a page's presence keeps alive tells, while it lives, that the page has not gone: a cut for falling
    // behind must not end it before the page, which connects again at once, is back.
    struct Presence {
        Presence(std::mutex& mutex, std::condition_variable& ended, bool& gone)
            : mutex(&mutex)
            , ended(&ended)
            , gone(&gone)
        {
        }
        Presence(Presence const&) = delete;
        std::mutex* mutex;
        std::condition_variable* ended;
        bool* gone;
        ~Presence()
        {
            std::lock_guard lock(*mutex);
            *gone = true;
            ended->notify_all();
        }
    };
    std::mutex mutex;
    std::condition_variable ended;
    {
        SCOPED_TRACE("cut for falling behind: kept for the grace, then let go");
        EventHub hub;
        EventFeed feed(hub, { .cut_grace = std::chrono::milliseconds(300) });
        bool gone = false;
        Page page;
        page.room = 1;
        page.subscribe(feed, std::nullopt);
        feed.keep(page.subscription, std::make_shared<Presence>(mutex, ended, gone));
        auto const cut_at = std::chrono::steady_clock::now();
        emit_numbered(hub, 2);
        ASSERT_TRUE(page.cut);
        // The page's stream ends with the cut, and its subscription with it.
        page.subscription = {};
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return gone; });
        EXPECT_GE(std::chrono::steady_clock::now() - cut_at, std::chrono::milliseconds(300));
    }
    {
        SCOPED_TRACE("a stream its page ends: let go at once");
        EventHub hub;
        EventFeed feed(hub, { .cut_grace = std::chrono::hours(1) });
        bool gone = false;
        Page page;
        page.subscribe(feed, std::nullopt);
        feed.keep(page.subscription, std::make_shared<Presence>(mutex, ended, gone));
        page.subscription = {};
        std::lock_guard lock(mutex);
        EXPECT_TRUE(gone);
    }
    {
        SCOPED_TRACE("the feed stops: let go with it");
        EventHub hub;
        bool gone = false;
        {
            EventFeed feed(hub, { .cut_grace = std::chrono::hours(1) });
            Page page;
            page.room = 0;
            page.subscribe(feed, std::nullopt);
            feed.keep(page.subscription, std::make_shared<Presence>(mutex, ended, gone));
            hub.emit("probe");
            ASSERT_TRUE(page.cut);
        }
        std::lock_guard lock(mutex);
        EXPECT_TRUE(gone);
    }
}
