#pragma once

// The application's events as the browser pages read them: one frame of a server-sent event stream per event,
// written once and kept for a bounded replay, so that a page whose stream was cut (it fell behind, or its
// connection dropped) resumes from the last event it read, or, when what it missed is no longer kept, is told
// to reload its state. A payload too large for a frame is held apart for a while and the frame names it instead;
// the page fetches it before it hands the event on. No event is dropped without the page learning of it.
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
    // How long a held payload waits for the pages that were told of it.
    std::chrono::milliseconds held_for { std::chrono::seconds(20) };
    // How long what a page keeps alive outlives a cut of its stream: the page connects again at once, and meanwhile
    // it has not gone.
    std::chrono::milliseconds cut_grace { std::chrono::seconds(10) };
};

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
        Subscription(EventFeed* feed, std::uint64_t key)
            : m_feed(feed)
            , m_key(key)
        {
        }
        void end();
        EventFeed* m_feed { nullptr };
        std::uint64_t m_key { 0 };
    };

    // Subscribes a page. `last_seen` is the id of the last event the page read (absent for a page that starts
    // afresh): the frames after it are delivered first, or the reload frame when some of them are no longer
    // kept or the id is not one of this feed's. Every later event follows in order.
    [[nodiscard]] Subscription subscribe(std::optional<std::uint64_t> last_seen, Deliver deliver, Cut cut);
    // What the page's presence holds goes with its subscription from now on, and outlives a cut of it by the
    // feed (or one already made) for `cut_grace`.
    void keep(Subscription const& subscription, std::shared_ptr<void> kept);

    // The payload of event `id` as JSON text, while it is held.
    Result<SharedJsonText> held_payload(std::uint64_t id);

    // Takes no more events and cuts every page.
    void stop();

    // What the feed holds now, for tests and figures.
    std::size_t held_bytes() const;

private:
    struct Frame {
        std::uint64_t id;
        std::string text;
    };
    struct Held {
        SharedJsonText text;
        std::chrono::steady_clock::time_point until;
        // The pages that were sent the event and have not fetched its payload yet.
        std::size_t awaited { 0 };
    };
    struct Subscriber {
        std::uint64_t key;
        Deliver deliver;
        Cut cut;
        std::shared_ptr<void> kept;
    };
    struct Lingering {
        std::chrono::steady_clock::time_point until;
        std::shared_ptr<void> kept;
    };

    void publish(BridgeEvent const& event);
    std::string reload_frame_locked() const;
    void hold_locked(std::uint64_t id, SharedJsonText text, std::size_t pages);
    void release_locked(std::map<std::uint64_t, Held>::iterator held);
    void expire_locked(std::chrono::steady_clock::time_point now);
    // Cuts pages that fell behind, outside the lock; what they kept lingers.
    void cut_behind(std::vector<Subscriber> behind);
    std::optional<std::chrono::steady_clock::time_point> next_expiry_locked() const;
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
    // Ends in the order it was cut, each after the same grace.
    std::deque<Lingering> m_lingering;
    std::uint64_t m_next_key { 1 };
    bool m_stopped { false };
    EventHub::Attachment m_attachment;
    std::jthread m_expiries;
};

}
