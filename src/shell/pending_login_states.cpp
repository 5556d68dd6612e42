/*
 * Issues one-time sign-in states and takes each back once. The begin method appends a fresh secret
 * to a guarded deque; a callback link passes through consume_link to consume, which erases the
 * match. Both drop expired entries first, under the same lock as their own change.
 */
#include "shell/pending_login_states.h"

#include <algorithm>

#include "core/crypto.h"
#include "shell/link_url.h"

namespace zolta::auth {

PendingLoginStates::PendingLoginStates(std::function<Clock::time_point()> now)
    : m_now(std::move(now))
{
}

// Works on the bare deque, so call it only from inside m_entries.with.
void PendingLoginStates::drop_expired(std::deque<std::pair<std::string, Clock::time_point>>& entries) const
{
    auto now = m_now();
    // Ages are counted in whole seconds, so a state is still valid 599.9 s after it was made.
    std::erase_if(entries, [&](auto const& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= MAX_AGE;
    });
}

std::string PendingLoginStates::begin()
{
    auto state = generate_secret();
    // The whole change happens under one lock, so concurrent sign-ins cannot push the list past its capacity.
    (void)m_entries.with([&](auto& entries) {
        drop_expired(entries);
        entries.emplace_back(state, m_now());
        // New entries go to the back, so the front is the oldest: with four pending, a fifth
        // pushes out the first.
        while (entries.size() > CAPACITY)
            entries.pop_front();
    });
    return state;
}

bool PendingLoginStates::consume(std::string_view state)
{
    auto consumed = m_entries.with([&](auto& entries) {
        drop_expired(entries);
        auto found
            = std::ranges::find(entries, state, [](auto const& entry) -> std::string_view { return entry.first; });
        if (found == entries.end())
            return false;
        entries.erase(found);
        return true;
    });
    // An empty result means the list could not be entered, and counts as a refusal.
    return consumed && *consumed;
}

bool PendingLoginStates::consume_link(std::string_view link)
{
    auto url = shell::parse_link_url(link);
    if (!url || !url->query)
        return false;
    auto state = shell::first_form_value(*url->query, "state");
    return state && consume(*state);
}

PendingLoginStates& pending_login_states()
{
    // Built on first use; the language makes that initialization thread-safe.
    static PendingLoginStates states;
    return states;
}

std::string begin_login_state()
{
    return pending_login_states().begin();
}

bool consume_login_state(std::string_view link)
{
    return pending_login_states().consume_link(link);
}

}
