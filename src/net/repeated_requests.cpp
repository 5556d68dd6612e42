/*
 * Remembers recent request marks under one mutex, with a set for the lookup and a queue for their
 * age.
 */
#include "net/repeated_requests.h"

namespace zolta::net {

bool RepeatedRequests::seen_before(std::string_view mark)
{
    std::lock_guard lock(m_mutex);
    auto [place, fresh] = m_marks.emplace(mark);
    if (!fresh)
        return true;
    m_order.push_back(*place);
    if (m_order.size() > MAX_MARKS) {
        m_marks.erase(m_order.front());
        m_order.pop_front();
    }
    return false;
}

}
