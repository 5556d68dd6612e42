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
    , m_page(std::move(other.m_page))
{
}

EventFeed::Subscription& EventFeed::Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        end();
        m_feed = std::exchange(other.m_feed, nullptr);
        m_key = other.m_key;
        m_page = std::move(other.m_page);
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

bool is_page_name(std::string_view page)
{
    constexpr std::size_t MAX_PAGE_NAME_BYTES = 128;
    auto const name_character = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    return !page.empty() && page.size() <= MAX_PAGE_NAME_BYTES && std::ranges::all_of(page, name_character);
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
    std::map<std::string, Page, std::less<>> pages;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        cut = std::move(m_subscribers);
        m_subscribers.clear();
        lingering.swap(m_lingering);
        pages.swap(m_pages);
    }
    for (auto& subscriber : cut) {
        if (subscriber.cut)
            subscriber.cut();
    }
}

EventFeed::Subscription EventFeed::subscribe(std::optional<std::uint64_t> last_seen, Deliver deliver, Cut cut,
    std::string_view page)
{
    std::lock_guard lock(m_mutex);
    Subscriber subscriber { m_next_key++, is_page_name(page) ? std::string(page) : std::string {}, std::move(deliver),
        std::move(cut), {} };
    if (m_stopped) {
        if (subscriber.cut)
            subscriber.cut();
        return {};
    }
    if (!subscriber.page.empty()) {
        auto& life = m_pages[subscriber.page];
        ++life.streams;
        // Back after it said it leaves (a page the browser kept in its history and shows again).
        life.left = false;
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
    Subscription subscription(this, subscriber.key, subscriber.page);
    if (!delivered) {
        // Fell behind already in what it missed: cut as any page that falls behind.
        stream_ended_locked(subscriber.page, std::move(subscriber.kept), Clock::now());
        if (subscriber.cut)
            subscriber.cut();
        return subscription;
    }
    m_subscribers.push_back(std::move(subscriber));
    return subscription;
}

void EventFeed::keep(Subscription const& subscription, std::shared_ptr<void> kept)
{
    if (!kept || subscription.m_feed != this)
        return;
    // What the page's ended streams kept, which this one keeps from now on: ended once the lock is let go.
    Kept taken_over;
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    auto subscriber = std::ranges::find(m_subscribers, subscription.m_key, &Subscriber::key);
    if (subscriber == m_subscribers.end()) {
        // Its stream was cut already: the page connects again at once.
        auto const now = Clock::now();
        if (!subscription.m_page.empty() && !m_pages.contains(subscription.m_page))
            m_pages[subscription.m_page].gone_at = now + m_limits.page_grace;
        stream_ended_locked(subscription.m_page, std::move(kept), now);
        return;
    }
    subscriber->kept = std::move(kept);
    if (auto life = m_pages.find(subscriber->page); life != m_pages.end())
        taken_over.swap(life->second.kept);
}

void EventFeed::page_left(std::string_view page)
{
    Kept ended;
    std::lock_guard lock(m_mutex);
    auto life = m_pages.find(page);
    if (life == m_pages.end())
        return;
    for (auto& subscriber : m_subscribers) {
        if (subscriber.page == page && subscriber.kept)
            ended.push_back(std::move(subscriber.kept));
    }
    if (life->second.streams > 0) {
        // Its streams end in a moment, as its tab goes; what they kept ends now.
        life->second.left = true;
        std::ranges::move(life->second.kept, std::back_inserter(ended));
        life->second.kept.clear();
        return;
    }
    forget_page_locked(life->first, ended);
}

bool EventFeed::deliver_locked(Subscriber& subscriber, Frame const& frame)
{
    if (!subscriber.deliver(frame.text))
        return false;
    // A page told of a held payload is one more that may fetch it.
    if (auto held = m_held.find(frame.id); held != m_held.end()) {
        if (!subscriber.page.empty()) {
            held->second.pages.insert(subscriber.page);
        } else {
            ++held->second.anonymous;
            held->second.anonymous_until = Clock::now() + m_limits.held_for;
        }
    }
    return true;
}

void EventFeed::stream_ended_locked(std::string const& page, std::shared_ptr<void>&& kept, Clock::time_point now)
{
    m_expiry_changed.notify_all();
    if (page.empty()) {
        if (kept)
            m_lingering.push_back(Lingering { now + m_limits.page_grace, std::move(kept) });
        return;
    }
    auto& life = m_pages[page];
    if (life.streams > 0 && --life.streams == 0)
        life.gone_at = life.left ? now : now + m_limits.page_grace;
    // A page that said it leaves keeps nothing more: what it kept stays with the caller, to end outside the lock.
    if (kept && !life.left)
        life.kept.push_back(std::move(kept));
}

void EventFeed::unsubscribe(std::uint64_t key)
{
    // What the stream held ends outside the lock: its end may publish an event of its own.
    std::optional<Subscriber> gone;
    std::lock_guard lock(m_mutex);
    auto subscriber = std::ranges::find(m_subscribers, key, &Subscriber::key);
    if (subscriber == m_subscribers.end())
        return;
    gone = std::move(*subscriber);
    m_subscribers.erase(subscriber);
    // A page whose stream ends (its connection dropped, or it closed) connects again at once, or has gone: what
    // it kept waits for it for the grace, unless it said it leaves.
    stream_ended_locked(gone->page, std::move(gone->kept), Clock::now());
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
        Held readers { std::move(payload), {}, 0, Clock::now() + m_limits.held_for };
        std::erase_if(m_subscribers, [&](Subscriber& subscriber) {
            if (subscriber.deliver(frame.text)) {
                if (subscriber.page.empty())
                    ++readers.anonymous;
                else
                    readers.pages.insert(subscriber.page);
                return false;
            }
            cut.push_back(std::move(subscriber));
            return true;
        });
        // A payload no page was told of is not kept: a page that connects again finds its frame, fails to fetch it
        // and reloads, which it would have to do anyway for what it missed meanwhile.
        if (held && (readers.anonymous > 0 || !readers.pages.empty()))
            hold_locked(event.id, std::move(readers));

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
    // What is not kept so ends with `behind`, outside the lock.
    {
        std::lock_guard lock(m_mutex);
        auto const now = Clock::now();
        for (auto& subscriber : behind) {
            if (!m_stopped)
                stream_ended_locked(subscriber.page, std::move(subscriber.kept), now);
        }
    }
    // Cut outside the lock, in the order they fell behind.
    for (auto& subscriber : behind) {
        if (subscriber.cut)
            subscriber.cut();
    }
}

void EventFeed::hold_locked(std::uint64_t id, Held held)
{
    auto const bytes = held.text->size();
    if (bytes > m_limits.held_bytes)
        return;
    while (m_held_bytes + bytes > m_limits.held_bytes && !m_held.empty())
        release_locked(m_held.begin());
    m_held_bytes += bytes;
    m_held.emplace(id, std::move(held));
    m_expiry_changed.notify_all();
}

void EventFeed::release_locked(std::map<std::uint64_t, Held>::iterator held)
{
    m_held_bytes -= held->second.text->size();
    m_held.erase(held);
}

Result<SharedJsonText> EventFeed::held_payload(std::uint64_t id, std::string_view page)
{
    Kept ended;
    std::lock_guard lock(m_mutex);
    ended = end_due_locked(Clock::now());
    auto held = m_held.find(id);
    if (held == m_held.end())
        return fail("The payload of event {} is no longer kept", id);
    auto text = held->second.text;
    auto& readers = held->second;
    // A page that fetches it has it; a fetch naming no page counts for the readers that name none. Nobody else's
    // fetch, nor a page's second one, takes it from a page that has not had it yet.
    if (auto reader = readers.pages.find(page); !page.empty() && reader != readers.pages.end())
        readers.pages.erase(reader);
    else if (page.empty() && readers.anonymous > 0)
        --readers.anonymous;
    if (readers.pages.empty() && readers.anonymous == 0)
        release_locked(held);
    return text;
}

std::size_t EventFeed::held_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_held_bytes;
}

void EventFeed::forget_page_locked(std::string_view page, Kept& ended)
{
    auto life = m_pages.find(page);
    if (life == m_pages.end())
        return;
    std::ranges::move(life->second.kept, std::back_inserter(ended));
    for (auto held = m_held.begin(); held != m_held.end();) {
        auto& readers = held->second;
        if (auto reader = readers.pages.find(page); reader != readers.pages.end())
            readers.pages.erase(reader);
        if (readers.pages.empty() && readers.anonymous == 0)
            release_locked(held++);
        else
            ++held;
    }
    m_pages.erase(life);
}

EventFeed::Kept EventFeed::end_due_locked(Clock::time_point now)
{
    Kept ended;
    // The readers naming no page have had their time; a held payload waits only for pages now.
    for (auto held = m_held.begin(); held != m_held.end();) {
        auto& readers = held->second;
        if (readers.anonymous > 0 && readers.anonymous_until <= now)
            readers.anonymous = 0;
        if (readers.pages.empty() && readers.anonymous == 0)
            release_locked(held++);
        else
            ++held;
    }
    while (!m_lingering.empty() && m_lingering.front().until <= now) {
        ended.push_back(std::move(m_lingering.front().kept));
        m_lingering.pop_front();
    }
    std::vector<std::string> gone;
    for (auto const& [page, life] : m_pages) {
        if (life.streams == 0 && life.gone_at <= now)
            gone.push_back(page);
    }
    for (auto const& page : gone)
        forget_page_locked(page, ended);
    return ended;
}

std::optional<EventFeed::Clock::time_point> EventFeed::next_expiry_locked() const
{
    std::optional<Clock::time_point> next;
    auto const sooner = [&next](Clock::time_point when) {
        if (!next || when < *next)
            next = when;
    };
    for (auto const& [id, readers] : m_held) {
        if (readers.anonymous > 0)
            sooner(readers.anonymous_until);
    }
    if (!m_lingering.empty())
        sooner(m_lingering.front().until);
    for (auto const& [page, life] : m_pages) {
        if (life.streams == 0)
            sooner(life.gone_at);
    }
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
        // An end that comes sooner, added while this one is waited for (a page cut while a payload waits for its
        // readers), is waited for instead.
        bool const sooner = m_expiry_changed.wait_until(lock, stop, *next, [this, &next] {
            auto const now_next = next_expiry_locked();
            return !now_next || *now_next < *next;
        });
        if (sooner || stop.stop_requested())
            continue;
        auto ended = end_due_locked(Clock::now());
        if (!ended.empty()) {
            // Ended outside the lock: the end of a page's presence may publish an event of its own.
            lock.unlock();
            ended.clear();
            lock.lock();
        }
    }
}

}
