#pragma once

// A desktop notice is about one event (a run that ended, an item of the notification feed), and every open page
// of the interface hears of that event. So that the person gets one notice however many pages are open, a page
// claims the event's key here first and shows the notice only when it is the first to do so. The claims are
// kept in memory for a day, at most CAPACITY of them: a notice is shown within moments of its event, and a
// flood of keys costs a bounded amount.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolta {

enum class NoticeClaim {
    First,
    AlreadyClaimed,
};

class NoticeClaims {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t CAPACITY = 4096;
    static constexpr std::chrono::hours KEPT_FOR { 24 };

    // Records the id and answers First, unless the id was claimed within KEPT_FOR and is among the CAPACITY
    // latest claims.
    NoticeClaim claim(std::string_view request_id, Clock::time_point now = Clock::now());

    std::size_t size() const { return m_claimed_at.size(); }

private:
    void forget_before(Clock::time_point cutoff);

    // The claims by the digest of their id, so that a long id costs no more than a short one.
    std::unordered_map<std::string, Clock::time_point> m_claimed_at;
    // The same digests in the order they were claimed, oldest first.
    std::deque<std::string> m_order;
};

}
