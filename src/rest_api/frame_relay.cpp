#include "rest_api/frame_relay.h"

#include <algorithm>

#include "rest_api/stream_producer.h"

namespace zolta::rest_api {

namespace {

// An SSE comment, which clients skip.
constexpr std::string_view KEEP_ALIVE_COMMENT = ": keep-alive\n\n";

constexpr std::string_view CUT_SHORT_MESSAGE = "The REST API was switched off before the stream ended";

}

FrameRelay::FrameRelay(std::size_t max_waiting)
    : m_max_waiting(std::max<std::size_t>(max_waiting, 1))
{
}

bool FrameRelay::flush(std::unique_lock<std::mutex>& lock, std::stop_token const& stop)
{
    auto writer = m_writer;
    auto frames = std::move(m_waiting);
    m_waiting.clear();
    lock.unlock();
    bool written = true;
    for (auto const& frame : frames) {
        if (!writer->write(frame, stop)) {
            written = false;
            break;
        }
    }
    lock.lock();
    if (!written) {
        m_closed = true;
        m_changed.notify_all();
    }
    return written;
}

bool FrameRelay::send(std::string frame, std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait(lock, stop, [&] { return m_closed || m_writer || m_waiting.size() < m_max_waiting; }))
        return false;
    if (m_closed || m_finished)
        return false;
    m_waiting.push_back(std::move(frame));
    if (!m_writer)
        return true;
    return flush(lock, stop);
}

void FrameRelay::finish()
{
    std::unique_lock lock(m_mutex);
    if (m_closed || m_finished)
        return;
    m_finished = true;
    m_changed.notify_all();
    if (!m_writer)
        return;
    auto writer = m_writer;
    if (flush(lock, {}))
        writer->finish();
}

void FrameRelay::close()
{
    std::shared_ptr<net::StreamWriter> writer;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        writer = std::move(m_writer);
        m_changed.notify_all();
    }
}

bool FrameRelay::has_finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

std::shared_ptr<net::StreamBody> FrameRelay::serve(std::shared_ptr<void> owner,
    std::optional<std::chrono::milliseconds> keep_alive)
{
    std::lock_guard lock(m_mutex);
    net::StreamOptions options;
    // Room for every frame that waits now, so that handing them over never waits: this runs in the handler,
    // before anything is sent.
    std::size_t waiting_bytes = 0;
    for (auto const& frame : m_waiting)
        waiting_bytes += frame.size();
    options.max_waiting_bytes += waiting_bytes;
    if (keep_alive) {
        options.keep_alive = keep_alive;
        options.keep_alive_bytes = KEEP_ALIVE_COMMENT;
    }
    options.end_on_shutdown = StreamProducer::error_frame(std::string(CUT_SHORT_MESSAGE));
    auto stream = net::open_stream(std::move(options));
    stream.body->keep_until_end(std::move(owner));
    if (m_closed)
        return stream.body;
    for (auto const& frame : m_waiting)
        stream.writer->try_write(frame);
    m_waiting.clear();
    m_writer = stream.writer;
    m_changed.notify_all();
    if (m_finished)
        m_writer->finish();
    return stream.body;
}

}
