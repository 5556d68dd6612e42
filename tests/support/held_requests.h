#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "net/http_server.h"
#include "support/timing_slack.h"

// How soon a held request must see its client go once that client's own client has left, or the application has
// quit: a call nobody waits for any more ends at once, long before anything of its own would end it (a stream's
// keep-alive every 10 s, a time limit of 30 s or none). The news passes through several threads on its way, each
// of which a sanitized build on two busy processors may keep waiting, so the bound is seconds, not one.
inline constexpr std::chrono::milliseconds GONE_WITHIN { static_cast<long>(5000 * TIMING_SLACK) };

// Requests that a server handler holds until the test releases them or their client leaves, noting when the
// client was seen to leave: a peer that answers late, for tests of calls that must end when their own client
// goes.
class HeldRequests {
public:
    using Clock = std::chrono::steady_clock;

    // Waits, then answers `answer`.
    zolta::net::HttpResponse hold(zolta::net::HttpRequest const& request, zolta::net::HttpResponse answer)
    {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, request.client_gone, [&] { return m_released; });
        if (request.client_gone.stop_requested()) {
            m_gone_at = Clock::now();
            m_changed.notify_all();
        }
        return answer;
    }

    bool wait_for_entered(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_entered >= count; });
    }

    // When a held request's client was seen to leave; nothing when none was within `patience`.
    std::optional<Clock::time_point> wait_for_gone(std::chrono::milliseconds patience)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, patience, [&] { return m_gone_at.has_value(); });
        return m_gone_at;
    }

    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    int m_entered { 0 };
    bool m_released { false };
    std::optional<Clock::time_point> m_gone_at;
};
