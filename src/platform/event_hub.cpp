/*
 * Delivers application events synchronously, on the thread that emits them. One recursive mutex
 * covers registering, removing and delivering, so ids follow the order in which emitters take the
 * lock, and a detach from another thread waits for a running delivery. Recorders hear an event
 * before sinks do. Removing a sink, unlike removing a recorder or watcher, tells the watchers how
 * many sinks remain.
 */
#include "platform/event_hub.h"

#include <algorithm>

namespace zolta::platform {

nlohmann::ordered_json to_json(BridgeEvent const& event)
{
    return nlohmann::ordered_json { { "event", event.event }, { "id", event.id }, { "payload", event.payload } };
}

// The source is left without a hub, so its destructor detaches nothing.
EventHub::Attachment::Attachment(Attachment&& other) noexcept
    : m_hub(std::exchange(other.m_hub, nullptr))
    , m_key(other.m_key)
{
}

EventHub::Attachment& EventHub::Attachment::operator=(Attachment&& other) noexcept
{
    if (this != &other) {
        // Must come before the members are overwritten: they hold the only key that can remove the
        // current registration.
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
    // Clearing m_hub first makes a repeated detach, such as the destructor's after an explicit
    // one, do nothing.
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

EventHub::Attachment EventHub::attach_recorder(Sink sink)
{
    std::lock_guard lock(m_mutex);
    auto key = m_next_key++;
    m_recorders.emplace_back(key, std::move(sink));
    return Attachment(this, key);
}

EventHub::Attachment EventHub::watch_detaches(DetachWatcher watcher)
{
    std::lock_guard lock(m_mutex);
    auto key = m_next_key++;
    m_watchers.emplace_back(key, std::move(watcher));
    return Attachment(this, key);
}

namespace {

// Calls each entry present at the start that is still present when its turn comes: a callee may detach itself
// or another entry, or attach a new one. A callee that throws must not keep the call from the others.
template<typename Function, typename Call>
void call_each_present(std::vector<std::pair<std::uint64_t, Function>> const& entries, Call const& call)
{
    // Keys, unlike iterators, survive changes to the list: with 1, 2 and 3 present, if 1 detaches
    // 2 and attaches 4, only 1 and 3 are called.
    std::vector<std::uint64_t> keys;
    keys.reserve(entries.size());
    for (auto const& entry : entries)
        keys.push_back(entry.first);
    for (auto key : keys) {
        auto found = std::ranges::find(entries, key, &std::pair<std::uint64_t, Function>::first);
        if (found == entries.end())
            continue;
        // The copy keeps the callable alive while it runs, even if it removes its own entry.
        auto function = found->second;
        try {
            call(function);
        } catch (...) {
        }
    }
}

}

void EventHub::detach(std::uint64_t key)
{
    // The three lists draw keys from one counter, so a key matches in at most one of them.
    std::lock_guard lock(m_mutex);
    std::erase_if(m_watchers, [key](auto const& entry) { return entry.first == key; });
    std::erase_if(m_recorders, [key](auto const& entry) { return entry.first == key; });
    if (std::erase_if(m_sinks, [key](auto const& entry) { return entry.first == key; }) == 0)
        return;
    call_each_present(m_watchers, [this](DetachWatcher const& watcher) { watcher(m_sinks.size()); });
}

std::uint64_t EventHub::emit(std::string event, nlohmann::ordered_json payload)
{
    std::lock_guard lock(m_mutex);
    BridgeEvent record { std::move(event), m_next_id++, std::move(payload) };
    call_each_present(m_recorders, [&record](Sink const& sink) { sink(record); });
    call_each_present(m_sinks, [&record](Sink const& sink) { sink(record); });
    return record.id;
}

std::size_t EventHub::sink_count() const
{
    std::lock_guard lock(m_mutex);
    return m_sinks.size();
}

}
