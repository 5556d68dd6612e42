#include "rest_api/frame_relay.h"

#include <algorithm>

namespace zolta::rest_api {

namespace {

// An SSE comment, which clients skip.
constexpr std::string_view KEEP_ALIVE_COMMENT = ": keep-alive\n\n";

}

FrameRelay::FrameRelay(std::size_t max_waiting)
    : m_max_waiting(std::max<std::size_t>(max_waiting, 1))
{
}

bool FrameRelay::write_locked(std::string_view bytes)
{
    if (!m_writer->write(bytes)) {
        m_closed = true;
        m_changed.notify_all();
        return false;
    }
    m_last_write = std::chrono::steady_clock::now();
    return true;
}

bool FrameRelay::send(std::string frame, std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait(lock, stop, [&] { return m_closed || m_writer || m_waiting.size() < m_max_waiting; }))
        return false;
    if (m_closed || m_finished)
        return false;
    if (m_writer)
        return write_locked(frame);
    m_waiting.push_back(std::move(frame));
    return true;
}

void FrameRelay::finish()
{
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
}

void FrameRelay::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

bool FrameRelay::serve(net::StreamWriter& writer, std::optional<std::chrono::milliseconds> keep_alive)
{
    auto const server_stop = writer.stop_token();
    std::unique_lock lock(m_mutex);
    if (m_closed)
        return false;
    m_writer = &writer;
    m_last_write = std::chrono::steady_clock::now();
    m_changed.notify_all();
    bool served = true;
    for (auto& frame : m_waiting) {
        if (!write_locked(frame)) {
            served = false;
            break;
        }
    }
    m_waiting.clear();
    auto const ended = [&] { return m_finished || m_closed; };
    while (served) {
        // Without a keep-alive the wait ends only when the stream ends or the server stops.
        bool const over = keep_alive ? m_changed.wait_until(lock, server_stop, m_last_write + *keep_alive, ended)
                                     : m_changed.wait(lock, server_stop, ended);
        if (over) {
            served = !m_closed;
            break;
        }
        if (server_stop.stop_requested() || !write_locked(KEEP_ALIVE_COMMENT))
            served = false;
    }
    // From here on the writer is the caller's again: no sender may touch it.
    m_writer = nullptr;
    m_closed = true;
    m_changed.notify_all();
    return served;
}

}
