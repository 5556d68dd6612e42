#pragma once

// Outside agents' requests (a proxy to create, a flow to approve, a store flow to install, ...) reach every page
// of the interface through the worker's live stream, and a page carries out what it receives. So that a request
// is carried out once however many pages are open, a page first claims its request id here and acts only when
// it is the first to do so. The claims are kept in memory for a day, at most CAPACITY of them: enough to cover a
// worker that sends a request again and a page reloaded meanwhile, while a flood of ids costs a bounded amount.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolta {

enum class AgentRequestClaim {
    First,
    AlreadyClaimed,
};

class AgentRequestClaims {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t CAPACITY = 4096;
    static constexpr std::chrono::hours KEPT_FOR { 24 };

    // Records the id and answers First, unless the id was claimed within KEPT_FOR and is among the CAPACITY
    // latest claims.
    AgentRequestClaim claim(std::string_view request_id, Clock::time_point now = Clock::now());

    std::size_t size() const { return m_claimed_at.size(); }

private:
    void forget_before(Clock::time_point cutoff);

    // The claims by the digest of their id, so that a long id costs no more than a short one.
    std::unordered_map<std::string, Clock::time_point> m_claimed_at;
    // The same digests in the order they were claimed, oldest first.
    std::deque<std::string> m_order;
};

}
