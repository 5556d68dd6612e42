/*
 * Keeps track of which open page may answer which request, question or lock, so that two pages
 * never hold the same one. An offer puts an entry into m_live, a page claims it, and settling it
 * moves it to m_finished, which remembers the key so that a repeat is recognised; locks are
 * claimed directly and leave no such record. When a page closes, its entries are freed for the
 * others or end as unanswered. Everything is guarded by m_mutex, and the methods ending in _locked
 * expect the caller to hold it.
 */
#include "platform/page_leases.h"

#include <algorithm>

#include "core/crypto.h"
#include "json/strict_json.h"

namespace zolta::platform {

void PageLeases::track_pages()
{
    std::lock_guard lock(m_mutex);
    m_tracking = true;
}

void PageLeases::page_opened(std::string const& page)
{
    std::lock_guard lock(m_mutex);
    // Counts openings per page, because one page may be open more than once under the same name;
    // page_closed drops it when the count reaches zero.
    ++m_pages[page];
}

bool PageLeases::page_open(std::string_view page) const
{
    std::lock_guard lock(m_mutex);
    // Until track_pages is called, every page counts as open, and claims are not refused for an
    // unknown page.
    return !m_tracking || m_pages.contains(std::string(page));
}

bool PageLeases::pages_open_locked() const
{
    return !m_tracking || !m_pages.empty();
}

PageGone PageLeases::page_closed(std::string const& page)
{
    PageGone gone;
    std::lock_guard lock(m_mutex);
    auto found = m_pages.find(page);
    if (found == m_pages.end())
        return gone;
    if (--found->second > 0)
        return gone;
    m_pages.erase(found);

    // Read after the erase above, so it tells whether pages other than this one remain.
    bool const others = pages_open_locked();
    std::vector<std::string> unanswered_keys;
    for (auto entry = m_live.begin(); entry != m_live.end();) {
        auto& live = entry->second;
        bool const held_here = live.holder == page;
        if (others && !held_here) {
            ++entry;
            continue;
        }
        if (live.kind == LeaseKind::Lock) {
            // A lock is free once its page goes; the pages left hear that it is.
            if (held_here && others)
                gone.reopened.push_back({ entry->first, live.kind, nullptr });
            // The iterator moves on before the erase, which invalidates the erased entry alone.
            forget_live_locked(entry++);
            continue;
        }
        if (others || live.kind == LeaseKind::Question) {
            // Free for another page; a question stays open even with no page left, for a page that comes back
            // to it, until the next of its kind replaces it.
            live.holder.reset();
            // The event is copied here because the entry stays live, while an unanswered one below
            // gives its event away.
            if (others && held_here)
                gone.reopened.push_back({ entry->first, live.kind, live.event });
            ++entry;
            continue;
        }
        // The last page went: what it held, and what nobody had taken yet, has nobody left to carry it out.
        gone.unanswered.push_back({ entry->first, live.kind, std::move(live.event) });
        unanswered_keys.push_back(entry->first);
        ++entry;
    }
    // Finishing erases from m_live, so it waits until the loop no longer holds an iterator. Being
    // marked unanswered lets a later offer of the same key open it again with the next round.
    for (auto const& key : unanswered_keys)
        finish_locked(key, true);
    return gone;
}

LeaseOffer PageLeases::offer(std::string const& key, LeaseKind kind, nlohmann::ordered_json event, std::string_view slot)
{
    std::lock_guard lock(m_mutex);
    if (auto live = m_live.find(key); live != m_live.end()) {
        // A page may have missed a request nobody took: the agent asking again sends it to the pages again.
        bool const again = live->second.kind == LeaseKind::Request && !live->second.holder && pages_open_locked();
        return again ? LeaseOffer::Again : LeaseOffer::Copy;
    }
    // Finished keys are stored as digests, so a record's size does not depend on the key's length.
    auto const digest = sha256_hex(key);
    std::uint64_t round = 1;
    bool reopened = false;
    if (auto finished = m_finished.find(digest); finished != m_finished.end()) {
        if (!finished->second.unanswered)
            return LeaseOffer::Copy;
        // A key that went unanswered in round 1 comes back as round 2.
        round = finished->second.round + 1;
        reopened = true;
    }
    if (!pages_open_locked())
        return LeaseOffer::NoPage;

    // A question replaces the open ones of its slot, as the page's dialog does; one that a page holds (being
    // answered) stays.
    if (!slot.empty()) {
        // Replaced entries leave no finished record, so their keys can be offered anew. Their room
        // is freed before the limits are checked.
        for (auto entry = m_live.begin(); entry != m_live.end();) {
            if (entry->second.slot == slot && !entry->second.holder)
                forget_live_locked(entry++);
            else
                ++entry;
        }
    }
    std::size_t const event_bytes = event.is_null() ? 0 : zolta::json::dump_json(event).size();
    // Locks have their own limit and are left out of the count. The byte test subtracts so that no
    // sum can overflow; the total never passes the maximum, so the difference cannot wrap.
    if (m_live.size() - m_live_locks >= MAX_LIVE || event_bytes > MAX_LIVE_EVENT_BYTES - m_live_event_bytes)
        return LeaseOffer::Full;

    // Done after the limit check, so a refused offer keeps the record and its round. The place
    // left in m_finished_order is cleared later by finish_locked.
    if (reopened)
        m_finished.erase(digest);
    m_live_event_bytes += event_bytes;
    m_live.emplace(key, Live { kind, std::string(slot), std::move(event), event_bytes, std::nullopt, round, m_next_sequence++ });
    return reopened ? LeaseOffer::Reopened : LeaseOffer::Opened;
}

LeaseClaimAnswer PageLeases::claim(std::string_view key, std::string_view page)
{
    std::lock_guard lock(m_mutex);
    if (m_tracking && !m_pages.contains(std::string(page)))
        return { LeaseClaim::Away, 0, false };
    if (auto found = m_live.find(key); found != m_live.end()) {
        auto& live = found->second;
        // A repeated claim by the holder is granted again, but the last field is true just for the
        // claim that took it.
        if (live.holder)
            return { live.holder == page ? LeaseClaim::Granted : LeaseClaim::Held, live.round, false };
        live.holder = std::string(page);
        return { LeaseClaim::Granted, live.round, true };
    }
    if (auto finished = m_finished.find(sha256_hex(key)); finished != m_finished.end() && !finished->second.unanswered)
        return { LeaseClaim::Settled, finished->second.round, false };
    return {};
}

LeaseClaimAnswer PageLeases::claim_lock(std::string_view key, std::string_view page)
{
    {
        // The scope ends before claim(), which locks the same mutex itself. In between, another
        // page may take the lock, and this caller then gets Held.
        std::lock_guard lock(m_mutex);
        if (m_tracking && !m_pages.contains(std::string(page)))
            return { LeaseClaim::Away, 0, false };
        if (!m_live.contains(key)) {
            if (m_live_locks >= MAX_LIVE_LOCKS)
                return {};
            m_live.emplace(std::string(key), Live { LeaseKind::Lock, {}, nullptr, 0, std::nullopt, 1, m_next_sequence++ });
            ++m_live_locks;
        }
    }
    return claim(key, page);
}

std::vector<nlohmann::ordered_json> PageLeases::open_requests(std::string_view page) const
{
    std::vector<Live const*> open;
    std::lock_guard lock(m_mutex);
    for (auto const& [key, live] : m_live) {
        if (live.kind == LeaseKind::Request && !live.event.is_null() && (!live.holder || live.holder == page))
            open.push_back(&live);
    }
    // The map is ordered by key, so the sequence restores the order of the offers. The pointers
    // stay valid because the mutex is held until the events are copied.
    std::ranges::sort(open, {}, &Live::sequence);
    std::vector<nlohmann::ordered_json> events;
    for (auto const* live : open)
        events.push_back(live->event);
    return events;
}

bool PageLeases::settle(std::string_view key, std::string_view page)
{
    std::lock_guard lock(m_mutex);
    auto found = m_live.find(key);
    if (found == m_live.end())
        return false;
    // An entry nobody holds may be settled by any page.
    if (found->second.holder && *found->second.holder != page)
        return false;
    if (found->second.kind == LeaseKind::Lock) {
        forget_live_locked(found);
        return true;
    }
    finish_locked(found->first, false);
    return true;
}

void PageLeases::forget_live_locked(std::map<std::string, Live, std::less<>>::iterator entry)
{
    // Entries leave m_live through here, so that the byte total and the lock count stay in step
    // with the map.
    m_live_event_bytes -= entry->second.event_bytes;
    if (entry->second.kind == LeaseKind::Lock)
        --m_live_locks;
    m_live.erase(entry);
}

// Takes the key by value, since callers pass the key of the very entry that is erased here.
void PageLeases::finish_locked(std::string key, bool unanswered)
{
    std::uint64_t round = 1;
    if (auto found = m_live.find(key); found != m_live.end()) {
        round = found->second.round;
        forget_live_locked(found);
    }
    auto digest = sha256_hex(key);
    auto const sequence = m_next_sequence++;
    m_finished[digest] = Finished { unanswered, round, sequence };
    m_finished_order.emplace_back(std::move(digest), sequence);
    while (m_finished.size() > MAX_FINISHED && !m_finished_order.empty()) {
        auto [oldest, oldest_sequence] = std::move(m_finished_order.front());
        m_finished_order.pop_front();
        // A digest finished at sequence 5, reopened and finished again at 9 has two places;
        // reaching the first must not remove the newer record, so the sequences are compared.
        if (auto found = m_finished.find(oldest); found != m_finished.end() && found->second.sequence == oldest_sequence)
            m_finished.erase(found);
    }
    // Places whose digest was finished again (or reopened) later are dropped: at the front as they come there,
    // and all at once should they pile up behind a place that still counts.
    auto const stale = [this](std::pair<std::string, std::uint64_t> const& place) {
        auto found = m_finished.find(place.first);
        return found == m_finished.end() || found->second.sequence != place.second;
    };
    while (!m_finished_order.empty() && stale(m_finished_order.front()))
        m_finished_order.pop_front();
    // Each record has one place that counts, so at most MAX_FINISHED remain after this sweep, and
    // it takes more than that many new places before the next one.
    if (m_finished_order.size() > 2 * MAX_FINISHED)
        std::erase_if(m_finished_order, stale);
}

std::size_t PageLeases::live_count() const
{
    std::lock_guard lock(m_mutex);
    // Locks are included.
    return m_live.size();
}

std::size_t PageLeases::finished_count() const
{
    std::lock_guard lock(m_mutex);
    return m_finished.size();
}

}
