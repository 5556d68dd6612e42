#include "platform/event_hub.h"

#include <algorithm>

namespace zolta::platform {

nlohmann::ordered_json to_json(BridgeEvent const& event)
{
    return nlohmann::ordered_json { { "event", event.event }, { "id", event.id }, { "payload", event.payload } };
}

EventHub::Attachment::Attachment(Attachment&& other) noexcept
    : m_hub(std::exchange(other.m_hub, nullptr))
    , m_key(other.m_key)
{
}

EventHub::Attachment& EventHub::Attachment::operator=(Attachment&& other) noexcept
{
    if (this != &other) {
        detach();
        m_hub = std::exchange(other.m_hub, nullptr);
        m_key = other.m_key;
    }
    return *this;
}

EventHub::Attachment::~Attachment()
{
    detach();
}

void EventHub::Attachment::detach()
{
    if (auto* hub = std::exchange(m_hub, nullptr))
        hub->detach(m_key);
}

EventHub::Attachment EventHub::attach(Sink sink)
{
    std::lock_guard lock(m_mutex);
    auto key = m_next_key++;
    m_sinks.emplace_back(key, std::move(sink));
    return Attachment(this, key);
}

EventHub::Attachment EventHub::watch_detaches(DetachWatcher watcher)
{
    std::lock_guard lock(m_mutex);
    auto key = m_next_key++;
    m_watchers.emplace_back(key, std::move(watcher));
    return Attachment(this, key);
}

void EventHub::detach(std::uint64_t key)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_watchers, [key](auto const& entry) { return entry.first == key; });
    if (std::erase_if(m_sinks, [key](auto const& entry) { return entry.first == key; }) == 0)
        return;
    // A watcher may detach itself or another watcher; call the ones present now that are still attached.
    std::vector<std::uint64_t> keys;
    for (auto const& entry : m_watchers)
        keys.push_back(entry.first);
    for (auto watcher_key : keys) {
        auto found = std::ranges::find(m_watchers, watcher_key, &std::pair<std::uint64_t, DetachWatcher>::first);
        if (found == m_watchers.end())
            continue;
        auto watcher = found->second;
        try {
            watcher(m_sinks.size());
        } catch (...) {
        }
    }
}

std::uint64_t EventHub::emit(std::string event, nlohmann::ordered_json payload)
{
    std::lock_guard lock(m_mutex);
    BridgeEvent record { std::move(event), m_next_id++, std::move(payload) };
    // A sink that detaches itself or attaches another changes the list; deliver to the sinks present at the
    // start that are still attached.
    std::vector<std::uint64_t> keys;
    keys.reserve(m_sinks.size());
    for (auto const& entry : m_sinks)
        keys.push_back(entry.first);
    for (auto key : keys) {
        auto found = std::ranges::find(m_sinks, key, &std::pair<std::uint64_t, Sink>::first);
        if (found == m_sinks.end())
            continue;
        auto sink = found->second;
        // A failing transport must not keep the event from the others.
        try {
            sink(record);
        } catch (...) {
        }
    }
    return record.id;
}

std::size_t EventHub::sink_count() const
{
    std::lock_guard lock(m_mutex);
    return m_sinks.size();
}

}
