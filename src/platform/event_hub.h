#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolta::platform {

// An application event as every transport delivers it: {event, id, payload}. The payload keeps its members in
// the order it was built with, so a record sent as an event reaches the page with its keys in declared order.
struct BridgeEvent {
    std::string event;
    std::uint64_t id { 0 };
    nlohmann::ordered_json payload;
};

nlohmann::ordered_json to_json(BridgeEvent const& event);

// Fans application events out to every attached transport. emit() may be called from any thread; each event
// gets the next id, and every sink sees events in id order. Sinks run on the emitting thread and must not
// block (they queue the event for their transport).
class EventHub {
public:
    using Sink = std::function<void(BridgeEvent const&)>;

    // Keeps a sink attached while it lives. Once it is destroyed (or detach() returns) the sink is not called
    // again, so a transport may free what the sink uses right after.
    class Attachment {
    public:
        Attachment() = default;
        Attachment(Attachment&& other) noexcept;
        Attachment& operator=(Attachment&& other) noexcept;
        Attachment(Attachment const&) = delete;
        Attachment& operator=(Attachment const&) = delete;
        ~Attachment();

        void detach();

    private:
        friend class EventHub;
        Attachment(EventHub* hub, std::uint64_t key)
            : m_hub(hub)
            , m_key(key)
        {
        }
        EventHub* m_hub { nullptr };
        std::uint64_t m_key { 0 };
    };

    EventHub() = default;
    EventHub(EventHub const&) = delete;
    EventHub& operator=(EventHub const&) = delete;

    // The hub must outlive every attachment it hands out. A sink stands for a page: it counts in sink_count() and
    // its detach is told to the detach watchers.
    [[nodiscard]] Attachment attach(Sink sink);

    // A sink that stands for no page (a transport's record of the events for its pages): it is called before the
    // pages' sinks, with every event, and counts neither in sink_count() nor for the detach watchers.
    [[nodiscard]] Attachment attach_recorder(Sink sink);

    // Sends an event to every attached sink and answers its id.
    std::uint64_t emit(std::string event, nlohmann::ordered_json payload = nullptr);

    std::size_t sink_count() const;

    // Called with the number of attached sinks after a sink detaches, on the detaching thread and under the
    // hub's lock (it may read the hub, but must not wait for another thread that does). Whoever waits for a
    // page to answer learns at once that the last page went away.
    using DetachWatcher = std::function<void(std::size_t sinks)>;
    [[nodiscard]] Attachment watch_detaches(DetachWatcher watcher);

private:
    void detach(std::uint64_t key);

    // Recursive, so a sink may emit or detach itself; held while delivering so detaching waits for a delivery
    // in progress.
    mutable std::recursive_mutex m_mutex;
    std::vector<std::pair<std::uint64_t, Sink>> m_sinks;
    std::vector<std::pair<std::uint64_t, Sink>> m_recorders;
    std::vector<std::pair<std::uint64_t, DetachWatcher>> m_watchers;
    std::uint64_t m_next_key { 1 };
    std::uint64_t m_next_id { 1 };
};

}
