#include <array>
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

    void subscribe(EventFeed& feed, std::optional<std::uint64_t> last_seen, std::string_view name = {})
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
            [this] { cut = true; }, name);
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

// What a page's presence keeps alive; it tells, while it lives, that the page has not gone.
class Presence {
public:
    Presence(Presence const&) = delete;
    Presence& operator=(Presence const&) = delete;
    ~Presence()
    {
        std::lock_guard lock(m_watch.mutex);
        m_watch.gone = true;
        m_watch.changed.notify_all();
    }

    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
        bool gone { false };

        bool is_gone()
        {
            std::lock_guard lock(mutex);
            return gone;
        }
        // Whether it went within a patience far beyond what any test here waits for.
        bool wait_gone()
        {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(30), [this] { return gone; });
        }
    };
    static std::shared_ptr<Presence> of(Watch& watch) { return std::shared_ptr<Presence>(new Presence(watch)); }

private:
    explicit Presence(Watch& watch)
        : m_watch(watch)
    {
    }
    Watch& m_watch;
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
    first.subscribe(feed, std::nullopt, "tab-a");
    second.subscribe(feed, std::nullopt, "tab-b");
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

    auto payload = feed.held_payload(flow_output, "tab-a");
    ASSERT_TRUE(payload);
    EXPECT_EQ(**payload, nlohmann::ordered_json({ { "type", "flow_output" }, { "output", large } }).dump());
    // Another client with the secret, a page that was not told of it and the first page fetching it again take
    // nothing from the page that has not had it yet.
    EXPECT_TRUE(feed.held_payload(flow_output));
    EXPECT_TRUE(feed.held_payload(flow_output, "tab-c"));
    EXPECT_TRUE(feed.held_payload(flow_output, "tab-a"));
    EXPECT_TRUE(feed.held_payload(flow_output, "tab-b"));
    // Both pages have it: it is let go, and the other stays for the pages that have not.
    EXPECT_EQ(feed.held_payload(flow_output, "tab-b").error(), fmt::format("The payload of event {} is no longer kept", flow_output));
    EXPECT_TRUE(feed.held_payload(node_done, "tab-b"));
    EXPECT_EQ(feed.held_payload(flow_done, "tab-a").error(), fmt::format("The payload of event {} is no longer kept", flow_done));
}

TEST(EventFeed, APagesPayloadWaitsForItAsLongAsThePageLives)
{
    auto const payload = Json { { "output", std::string(100, 'x') } };
    struct Case {
        char const* name;
        // What becomes of the page after it was told of the payload, before it reads it.
        std::function<void(EventFeed&, Page&)> then;
        bool kept;
    };
    Case const cases[] = {
        { "a page that reads late", [](EventFeed&, Page&) {}, true },
        { "a page whose stream dropped and that came back", [](EventFeed& feed, Page& page) {
             page.subscription = {};
             page.subscribe(feed, page.last_id(), "tab-a");
         },
            true },
        { "a page that said it leaves", [](EventFeed& feed, Page& page) {
             page.subscription = {};
             feed.page_left("tab-a");
         },
            false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EventHub hub;
        // A reader naming no page would have it for no time at all; a page, as long as it lives.
        EventFeed feed(hub, { .inline_bytes = 64, .held_for = std::chrono::milliseconds(0) });
        Page page;
        page.subscribe(feed, std::nullopt, "tab-a");
        auto const id = hub.emit("runner-event", payload);
        test.then(feed, page);
        EXPECT_EQ(feed.held_payload(id, "tab-a").has_value(), test.kept);
    }
    {
        SCOPED_TRACE("a page that went without a word: the payload goes once its grace has passed");
        // Its presence tells when the grace has passed; it outlives the feed, which may hold it to the end.
        Presence::Watch presence;
        EventHub hub;
        EventFeed feed(hub, { .inline_bytes = 64, .page_grace = std::chrono::milliseconds(100) });
        Page page;
        page.subscribe(feed, std::nullopt, "tab-a");
        feed.keep(page.subscription, Presence::of(presence));
        auto const id = hub.emit("runner-event", payload);
        page.subscription = {};
        ASSERT_TRUE(presence.wait_gone());
        EXPECT_FALSE(feed.held_payload(id, "tab-a"));
        EXPECT_EQ(feed.held_bytes(), 0u);
    }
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

TEST(EventFeed, WhatAPageKeepsOutlivesTheEndOfItsStreamByItsGraceAndNoLonger)
{
    // What a page's presence keeps alive tells, while it lives, that the page has not gone: the end of its stream
    // must not end it before the page, which connects again at once, is back.
    constexpr auto GRACE = std::chrono::milliseconds(300);
    struct Case {
        char const* name;
        // The page's name on its stream.
        std::string_view page;
        // How its stream ends.
        bool cut_for_falling_behind;
    } const cases[] = {
        { "cut for falling behind", "tab-a", true },
        { "its connection dropped", "tab-a", false },
        { "a stream naming no page, cut", "", true },
        { "a stream naming no page, ended", "", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        Presence::Watch presence;
        EventHub hub;
        EventFeed feed(hub, { .page_grace = GRACE });
        Page page;
        page.room = test.cut_for_falling_behind ? 1 : 100;
        page.subscribe(feed, std::nullopt, test.page);
        feed.keep(page.subscription, Presence::of(presence));
        auto const ended_at = std::chrono::steady_clock::now();
        if (test.cut_for_falling_behind) {
            emit_numbered(hub, 2);
            ASSERT_TRUE(page.cut);
        }
        // The page's stream ends, and its subscription with it.
        page.subscription = {};
        ASSERT_TRUE(presence.wait_gone());
        EXPECT_GE(std::chrono::steady_clock::now() - ended_at, GRACE);
    }
}

TEST(EventFeed, APageThatComesBackKeepsWhatItHeldAndOneThatLeavesLetsItGoAtOnce)
{
    {
        SCOPED_TRACE("back within its grace: the new stream keeps the page, the old one's holder goes");
        Presence::Watch before;
        Presence::Watch after;
        EventHub hub;
        EventFeed feed(hub, { .page_grace = std::chrono::hours(1) });
        Page page;
        page.subscribe(feed, std::nullopt, "tab-a");
        feed.keep(page.subscription, Presence::of(before));
        page.subscription = {};
        EXPECT_FALSE(before.is_gone());
        page.subscribe(feed, std::nullopt, "tab-a");
        feed.keep(page.subscription, Presence::of(after));
        EXPECT_TRUE(before.is_gone());
        EXPECT_FALSE(after.is_gone());
    }
    {
        SCOPED_TRACE("a page that says it leaves, its stream still open: let go at once");
        Presence::Watch presence;
        EventHub hub;
        EventFeed feed(hub, { .page_grace = std::chrono::hours(1) });
        Page page;
        page.subscribe(feed, std::nullopt, "tab-a");
        feed.keep(page.subscription, Presence::of(presence));
        feed.page_left("tab-a");
        EXPECT_TRUE(presence.is_gone());
        page.subscription = {};
    }
    {
        SCOPED_TRACE("the feed stops: let go with it");
        EventHub hub;
        Presence::Watch presence;
        {
            EventFeed feed(hub, { .page_grace = std::chrono::hours(1) });
            Page page;
            page.room = 0;
            page.subscribe(feed, std::nullopt, "tab-a");
            feed.keep(page.subscription, Presence::of(presence));
            hub.emit("probe");
            ASSERT_TRUE(page.cut);
        }
        EXPECT_TRUE(presence.is_gone());
    }
}

TEST(EventFeed, AnEndThatComesSoonerThanTheOneAwaitedIsKeptTo)
{
    // A payload held for a reader naming no page is let go in an hour; a page that is cut meanwhile is let go
    // after its own grace, not with the payload.
    constexpr auto GRACE = std::chrono::milliseconds(100);
    // The pages' presences outlive the feed, which may hold them to its end.
    std::array<Presence::Watch, 2> presences;
    EventHub hub;
    EventFeed feed(hub, { .inline_bytes = 64, .held_for = std::chrono::hours(1), .page_grace = GRACE });
    Page reader;
    reader.subscribe(feed, std::nullopt);
    hub.emit("runner-event", { { "output", std::string(100, 'x') } });
    ASSERT_GT(feed.held_bytes(), 0u);
    for (auto& presence : presences) {
        SCOPED_TRACE(&presence - presences.data());
        Page page;
        page.room = 0;
        page.subscribe(feed, std::nullopt, "tab-a");
        feed.keep(page.subscription, Presence::of(presence));
        auto const cut_at = std::chrono::steady_clock::now();
        hub.emit("probe");
        ASSERT_TRUE(page.cut);
        page.subscription = {};
        ASSERT_TRUE(presence.wait_gone());
        EXPECT_GE(std::chrono::steady_clock::now() - cut_at, GRACE);
    }
}
