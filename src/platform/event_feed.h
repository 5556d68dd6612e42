#pragma once

// The application's events as the browser pages read them: one frame of a server-sent event stream per event,
// written once and kept for a bounded replay, so that a page whose stream was cut (it fell behind, or its
// connection dropped) resumes from the last event it read, or, when what it missed is no longer kept, is told
// to reload its state. A payload too large for a frame is held apart and the frame names it instead; the page
// fetches it before it hands the event on. No event is dropped without the page learning of it.
//
// A page names itself on its streams (is_page_name). It lives while one of its streams is open and for a grace
// after the last one ends, however it ended, since a page whose connection dropped connects again at once; a page
// that says it leaves (its tab closes or reloads) is gone at once. What the page's presence holds lives as long
// as the page, and a payload held for it waits for it as long.
//
// A frame is "id: {id}\ndata: {record}\n\n", where the record is {"event", "id", "payload"} or, for a held
// payload, {"event", "id", "held": bytes}. The reload record is {"event": RELOAD_EVENT, "id": the newest id,
// "payload": null}.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/command_registry.h"
#include "platform/event_hub.h"

namespace zolta::platform {

// Tells a page that events it was owed are gone: it reads its state again instead.
inline constexpr std::string_view RELOAD_EVENT = "zolta-events-reload";

struct EventFeedLimits {
    // A payload whose text is longer is held apart instead of written into its frame.
    std::size_t inline_bytes { 512 * 1024 };
    // The newest frames kept for pages that resume, by their bytes and their number.
    std::size_t replay_bytes { 8 * 1024 * 1024 };
    std::size_t replay_events { 16 * 1024 };
    // The held payloads together; the oldest go first when a new one needs the room.
    std::size_t held_bytes { 384 * 1024 * 1024 };
    // How long a held payload waits for a reader that names no page (a client other than the interface's pages,
    // which cannot say when it has it). A page's payload waits for that page as long as the page lives.
    std::chrono::milliseconds held_for { std::chrono::seconds(20) };
    // How long a page outlives the end of its last stream, however it ended (cut for falling behind, or its
    // connection dropped): the page connects again at once, and meanwhile it has not gone.
    std::chrono::milliseconds page_grace { std::chrono::seconds(10) };
};

// Whether a text may name a page: what the interface makes its names of, and not longer than one.
bool is_page_name(std::string_view page);

class EventFeed {
public:
    // Takes every event of `hub` from now on, until it is destroyed or stopped.
    explicit EventFeed(EventHub& hub, EventFeedLimits limits = {});
    ~EventFeed();

    EventFeed(EventFeed const&) = delete;
    EventFeed& operator=(EventFeed const&) = delete;

    // Queues a frame for a page without waiting; false when the page has no room for it.
    using Deliver = std::function<bool(std::string_view frame)>;
    // Called once when a page's subscription ends because a frame found no room (its stream should end, so that
    // the page connects again and resumes).
    using Cut = std::function<void()>;

    // Keeps a page subscribed while it lives.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(Subscription const&) = delete;
        Subscription& operator=(Subscription const&) = delete;
        ~Subscription();

    private:
        friend class EventFeed;
        Subscription(EventFeed* feed, std::uint64_t key, std::string page)
            : m_feed(feed)
            , m_key(key)
            , m_page(std::move(page))
        {
        }
        void end();
        EventFeed* m_feed { nullptr };
        std::uint64_t m_key { 0 };
        // The page whose stream it is; empty for a reader that names none.
        std::string m_page;
    };

    // Subscribes a page. `last_seen` is the id of the last event the page read (absent for a page that starts
    // afresh): the frames after it are delivered first, or the reload frame when some of them are no longer
    // kept or the id is not one of this feed's. Every later event follows in order. `page` names the page whose
    // stream it is (empty, or not a page's name: a reader of its own, which lives as long as this stream and
    // its grace).
    [[nodiscard]] Subscription subscribe(std::optional<std::uint64_t> last_seen, Deliver deliver, Cut cut,
        std::string_view page = {});
    // What the page's presence holds: it lives as long as the page (see above), or, for a stream that names no
    // page, until the stream has ended and its grace passed.
    void keep(Subscription const& subscription, std::shared_ptr<void> kept);
    // The page says it goes: what it holds ends now, or as soon as its streams end, and nothing waits for it.
    void page_left(std::string_view page);

    // The payload of event `id` as JSON text, while it is held. `page` names the page that fetches it, which has
    // it from now on; a fetch that names no page counts for the readers that name none.
    Result<SharedJsonText> held_payload(std::uint64_t id, std::string_view page = {});

    // Takes no more events and cuts every page.
    void stop();

    // What the feed holds now, for tests and figures.
    std::size_t held_bytes() const;

private:
    using Clock = std::chrono::steady_clock;
    using Kept = std::vector<std::shared_ptr<void>>;

    struct Frame {
        std::uint64_t id;
        std::string text;
    };
    struct Held {
        SharedJsonText text;
        // The pages that were sent the event and have not fetched its payload yet.
        std::set<std::string, std::less<>> pages;
        // The readers naming no page that were sent it, and until when it waits for them.
        std::size_t anonymous { 0 };
        Clock::time_point anonymous_until {};
    };
    struct Subscriber {
        std::uint64_t key;
        // Empty for a reader that names no page.
        std::string page;
        Deliver deliver;
        Cut cut;
        std::shared_ptr<void> kept;
    };
    struct Page {
        std::size_t streams { 0 };
        // What its ended streams kept, until a stream of the page keeps it again or the page is gone.
        Kept kept;
        // When the page is gone, once it has no stream.
        Clock::time_point gone_at {};
        // It said it leaves: it goes as soon as it has no stream, without a grace.
        bool left { false };
    };
    struct Lingering {
        Clock::time_point until;
        std::shared_ptr<void> kept;
    };

    void publish(BridgeEvent const& event);
    std::string reload_frame_locked() const;
    void hold_locked(std::uint64_t id, Held held);
    void release_locked(std::map<std::uint64_t, Held>::iterator held);
    // A stream's end: what it kept waits with its page, or for its grace.
    void stream_ended_locked(std::string const& page, std::shared_ptr<void>&& kept, Clock::time_point now);
    // Lets go of what is due by `now`; answers what was kept, to be ended outside the lock.
    Kept end_due_locked(Clock::time_point now);
    void forget_page_locked(std::string_view page, Kept& ended);
    // Cuts pages that fell behind, outside the lock; what they kept waits with their pages.
    void cut_behind(std::vector<Subscriber> behind);
    std::optional<Clock::time_point> next_expiry_locked() const;
    bool deliver_locked(Subscriber& subscriber, Frame const& frame);
    void unsubscribe(std::uint64_t key);
    void watch_expiries(std::stop_token stop);

    EventFeedLimits const m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_expiry_changed;
    std::deque<Frame> m_frames;
    std::size_t m_frame_bytes { 0 };
    std::uint64_t m_newest_id { 0 };
    std::map<std::uint64_t, Held> m_held;
    std::size_t m_held_bytes { 0 };
    std::vector<Subscriber> m_subscribers;
    std::map<std::string, Page, std::less<>> m_pages;
    // What the streams that name no page kept: ends in the order they ended, each after the same grace.
    std::deque<Lingering> m_lingering;
    std::uint64_t m_next_key { 1 };
    bool m_stopped { false };
    EventHub::Attachment m_attachment;
    std::jthread m_expiries;
};

}
