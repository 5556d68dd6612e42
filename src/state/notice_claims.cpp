#include "state/notice_claims.h"

#include "core/crypto.h"

namespace zolta {

void NoticeClaims::forget_before(Clock::time_point cutoff)
{
    // Every digest is in both containers once, so the oldest claim is the front of the order.
    while (!m_order.empty() && m_claimed_at.at(m_order.front()) < cutoff) {
        m_claimed_at.erase(m_order.front());
        m_order.pop_front();
    }
}

NoticeClaim NoticeClaims::claim(std::string_view request_id, Clock::time_point now)
{
    forget_before(now - KEPT_FOR);
    auto digest = sha256_hex(request_id);
    if (m_claimed_at.contains(digest))
        return NoticeClaim::AlreadyClaimed;
    if (m_order.size() >= CAPACITY) {
        m_claimed_at.erase(m_order.front());
        m_order.pop_front();
    }
    m_claimed_at.emplace(digest, now);
    m_order.push_back(std::move(digest));
    return NoticeClaim::First;
}

}
