#include "platform/event_feed.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/strict_json.h"

namespace zolta::platform {

namespace {

std::string frame_text(std::uint64_t id, std::string_view record)
{
    return fmt::format("id: {}\ndata: {}\n\n", id, record);
}

// The record's text around a payload written once: the same bytes as dump_json(to_json(event)).
std::string record_text(BridgeEvent const& event, std::string_view payload)
{
    return fmt::format(R"({{"event":{},"id":{},"payload":{}}})", json::dump_json(nlohmann::ordered_json(event.event)),
        event.id, payload);
}

std::string held_record_text(BridgeEvent const& event, std::size_t bytes)
{
    return fmt::format(R"({{"event":{},"id":{},"held":{}}})", json::dump_json(nlohmann::ordered_json(event.event)),
        event.id, bytes);
}

}

EventFeed::Subscription::Subscription(Subscription&& other) noexcept
    : m_feed(std::exchange(other.m_feed, nullptr))
    , m_key(other.m_key)
{
}

EventFeed::Subscription& EventFeed::Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        end();
        m_feed = std::exchange(other.m_feed, nullptr);
        m_key = other.m_key;
    }
    return *this;
}

EventFeed::Subscription::~Subscription()
{
    end();
}

void EventFeed::Subscription::end()
{
    if (auto* feed = std::exchange(m_feed, nullptr))
        feed->unsubscribe(m_key);
}

EventFeed::EventFeed(EventHub& hub, EventFeedLimits limits)
    : m_limits(limits)
{
    m_expiries = std::jthread([this](std::stop_token stop) { watch_expiries(std::move(stop)); });
    m_attachment = hub.attach_recorder([this](BridgeEvent const& event) { publish(event); });
}

EventFeed::~EventFeed()
{
    stop();
    m_expiries.request_stop();
    if (m_expiries.joinable())
        m_expiries.join();
}

void EventFeed::stop()
{
    // Detached first and outside the feed's lock: detaching waits for an event being published, which takes it.
    m_attachment.detach();
    std::vector<Subscriber> cut;
    std::deque<Lingering> lingering;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        cut = std::move(m_subscribers);
        m_subscribers.clear();
        lingering.swap(m_lingering);
    }
    for (auto& subscriber : cut) {
        if (subscriber.cut)
            subscriber.cut();
    }
}

EventFeed::Subscription EventFeed::subscribe(std::optional<std::uint64_t> last_seen, Deliver deliver, Cut cut)
{
    std::lock_guard lock(m_mutex);
    Subscriber subscriber { m_next_key++, std::move(deliver), std::move(cut), {} };
    if (m_stopped) {
        if (subscriber.cut)
            subscriber.cut();
        return {};
    }
    bool delivered = true;
    if (last_seen && *last_seen != m_newest_id) {
        // Ids come one after another, so the kept frames cover what the page missed when the oldest of them is the
        // one right after its last. An id past the newest is one of another run of the application.
        bool const covered = *last_seen < m_newest_id && !m_frames.empty() && m_frames.front().id <= *last_seen + 1;
        if (covered) {
            for (auto const& frame : m_frames) {
                if (frame.id > *last_seen && !(delivered = deliver_locked(subscriber, frame)))
                    break;
            }
        } else {
            delivered = subscriber.deliver(reload_frame_locked());
        }
    }
    if (!delivered) {
        // Fell behind already in what it missed: cut as any page that falls behind.
        if (subscriber.cut)
            subscriber.cut();
        return Subscription(this, subscriber.key);
    }
    auto key = subscriber.key;
    m_subscribers.push_back(std::move(subscriber));
    return Subscription(this, key);
}

void EventFeed::keep(Subscription const& subscription, std::shared_ptr<void> kept)
{
    if (!kept || subscription.m_feed != this)
        return;
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    auto subscriber = std::ranges::find(m_subscribers, subscription.m_key, &Subscriber::key);
    if (subscriber != m_subscribers.end()) {
        subscriber->kept = std::move(kept);
        return;
    }
    // Cut already: the page connects again at once.
    m_lingering.push_back(Lingering { std::chrono::steady_clock::now() + m_limits.cut_grace, std::move(kept) });
    m_expiry_changed.notify_all();
}

bool EventFeed::deliver_locked(Subscriber& subscriber, Frame const& frame)
{
    if (!subscriber.deliver(frame.text))
        return false;
    // A page told of a held payload is one more that may fetch it.
    if (auto held = m_held.find(frame.id); held != m_held.end())
        ++held->second.awaited;
    return true;
}

void EventFeed::unsubscribe(std::uint64_t key)
{
    std::vector<Subscriber> gone;
    {
        std::lock_guard lock(m_mutex);
        auto const first = std::ranges::partition(m_subscribers, [key](Subscriber const& subscriber) {
            return subscriber.key != key;
        }).begin();
        std::move(first, m_subscribers.end(), std::back_inserter(gone));
        m_subscribers.erase(first, m_subscribers.end());
    }
    // What the page kept ends outside the lock: its end may publish an event of its own.
}

std::string EventFeed::reload_frame_locked() const
{
    auto record = fmt::format(R"({{"event":"{}","id":{},"payload":null}})", RELOAD_EVENT, m_newest_id);
    return frame_text(m_newest_id, record);
}

void EventFeed::publish(BridgeEvent const& event)
{
    // Written once, on the emitting thread, for every page.
    auto payload = std::make_shared<std::string const>(json::dump_json(event.payload));
    bool const held = payload->size() > m_limits.inline_bytes;
    Frame frame { event.id,
        frame_text(event.id, held ? held_record_text(event, payload->size()) : record_text(event, *payload)) };
    if (!held)
        payload.reset();

    std::vector<Subscriber> cut;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_newest_id = event.id;
        std::size_t pages = 0;
        std::erase_if(m_subscribers, [&](Subscriber& subscriber) {
            if (subscriber.deliver(frame.text)) {
                ++pages;
                return false;
            }
            cut.push_back(std::move(subscriber));
            return true;
        });
        // A payload no page was told of is not kept: a page that connects again finds its frame, fails to fetch it
        // and reloads, which it would have to do anyway for what it missed meanwhile.
        if (held && pages > 0)
            hold_locked(event.id, std::move(payload), pages);

        m_frame_bytes += frame.text.size();
        m_frames.push_back(std::move(frame));
        while (!m_frames.empty()
            && (m_frame_bytes > m_limits.replay_bytes || m_frames.size() > m_limits.replay_events)) {
            m_frame_bytes -= m_frames.front().text.size();
            m_frames.pop_front();
        }
    }
    cut_behind(std::move(cut));
}

void EventFeed::cut_behind(std::vector<Subscriber> behind)
{
    if (behind.empty())
        return;
    // A page cut for falling behind connects again at once; what its presence keeps waits for it meanwhile, so
    // that the page is not taken for gone (and what it holds handed on) for the moment between its two streams.
    {
        std::lock_guard lock(m_mutex);
        auto const until = std::chrono::steady_clock::now() + m_limits.cut_grace;
        for (auto& subscriber : behind) {
            if (subscriber.kept && !m_stopped)
                m_lingering.push_back(Lingering { until, std::move(subscriber.kept) });
        }
        m_expiry_changed.notify_all();
    }
    // Cut outside the lock, in the order they fell behind.
    for (auto& subscriber : behind) {
        if (subscriber.cut)
            subscriber.cut();
    }
}

void EventFeed::hold_locked(std::uint64_t id, SharedJsonText text, std::size_t pages)
{
    auto const bytes = text->size();
    if (bytes > m_limits.held_bytes)
        return;
    while (m_held_bytes + bytes > m_limits.held_bytes && !m_held.empty())
        release_locked(m_held.begin());
    m_held_bytes += bytes;
    m_held.emplace(id, Held { std::move(text), std::chrono::steady_clock::now() + m_limits.held_for, pages });
    m_expiry_changed.notify_all();
}

void EventFeed::release_locked(std::map<std::uint64_t, Held>::iterator held)
{
    m_held_bytes -= held->second.text->size();
    m_held.erase(held);
}

void EventFeed::expire_locked(std::chrono::steady_clock::time_point now)
{
    // Held in id order and for the same time each, so the expired ones are the first.
    while (!m_held.empty() && m_held.begin()->second.until <= now)
        release_locked(m_held.begin());
}

Result<SharedJsonText> EventFeed::held_payload(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    expire_locked(std::chrono::steady_clock::now());
    auto held = m_held.find(id);
    if (held == m_held.end())
        return fail("The payload of event {} is no longer kept", id);
    auto text = held->second.text;
    // Once every page told of it has taken it, nobody waits for it.
    if (held->second.awaited <= 1)
        release_locked(held);
    else
        --held->second.awaited;
    return text;
}

std::size_t EventFeed::held_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_held_bytes;
}

std::optional<std::chrono::steady_clock::time_point> EventFeed::next_expiry_locked() const
{
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!m_held.empty())
        next = m_held.begin()->second.until;
    if (!m_lingering.empty() && (!next || m_lingering.front().until < *next))
        next = m_lingering.front().until;
    return next;
}

void EventFeed::watch_expiries(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        auto const next = next_expiry_locked();
        if (!next) {
            m_expiry_changed.wait(lock, stop, [this] { return next_expiry_locked().has_value(); });
            continue;
        }
        m_expiry_changed.wait_until(lock, stop, *next, [] { return false; });
        auto const now = std::chrono::steady_clock::now();
        expire_locked(now);
        std::vector<std::shared_ptr<void>> ended;
        while (!m_lingering.empty() && m_lingering.front().until <= now) {
            ended.push_back(std::move(m_lingering.front().kept));
            m_lingering.pop_front();
        }
        if (!ended.empty()) {
            // Ended outside the lock: the end of a page's presence may publish an event of its own.
            lock.unlock();
            ended.clear();
            lock.lock();
        }
    }
}

}
