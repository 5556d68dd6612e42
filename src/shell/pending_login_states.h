#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "core/guarded.h"

namespace zolta::auth {

// The sign-ins this process started in the system browser and still waits for: each a one-time state that
// the callback link must carry back. A state is valid for 600 s and accepted once; at most four are kept, so
// a fifth sign-in drops the oldest. Nothing is saved: pending sign-ins end with the process.
class PendingLoginStates {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds MAX_AGE { 600 };
    static constexpr std::size_t CAPACITY = 4;

    explicit PendingLoginStates(std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // A fresh state, recorded as pending (unless the list's lock is broken: then it is never accepted).
    std::string begin();

    // True when `state` is pending and young enough; it is removed, so a state is accepted at most once.
    bool consume(std::string_view state);

    // True when the callback link's first "state" query member is pending (and removes it); false for a link
    // that cannot be parsed or carries no state.
    bool consume_link(std::string_view link);

    Guarded<std::deque<std::pair<std::string, Clock::time_point>>>& entries_for_testing() { return m_entries; }

private:
    void drop_expired(std::deque<std::pair<std::string, Clock::time_point>>& entries) const;

    std::function<Clock::time_point()> m_now;
    Guarded<std::deque<std::pair<std::string, Clock::time_point>>> m_entries { "pending login states" };
};

// The process-wide list.
PendingLoginStates& pending_login_states();

std::string begin_login_state();
bool consume_login_state(std::string_view link);

}
