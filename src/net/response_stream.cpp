/*
 * Passes bytes from producers to the server through one buffer guarded by a mutex. A write appends
 * to the buffer and wakes the server, which calls take() for the bytes and sent() once they have
 * gone out, and that makes room for waiting producers. finish() lets the remaining bytes through,
 * whereas end() drops them and releases whoever waits. Callbacks for room, stop callbacks and
 * owners run outside the lock.
 */
#include "net/response_stream.h"

#include <utility>

namespace zolta::net {

ResponseStream::ResponseStream(StreamOptions options)
    : m_options(std::move(options))
{
}

ResponseStream::~ResponseStream() = default;

bool ResponseStream::has_room_locked() const
{
    // The bound is checked before a write, not against its size: with a bound of 100 and 99 bytes
    // unsent, a write of 50 is still accepted whole and leaves 149.
    return m_waiting.size() + m_in_flight < m_options.max_waiting_bytes;
}

void ResponseStream::wake_locked()
{
    // One wake covers every write until take() clears the flag. Before attach() there is nothing
    // to call, so the flag stays clear.
    if (m_wake && !m_wake_pending) {
        m_wake_pending = true;
        m_wake();
    }
}

bool ResponseStream::write(std::string_view bytes, std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    // The wait gives false only when stop was requested while the condition still did not hold;
    // true may also mean that the stream ended, hence the second check.
    if (!m_room.wait(lock, stop, [&] { return m_ended || m_finished || has_room_locked(); }))
        return false;
    if (m_ended || m_finished)
        return false;
    m_waiting.append(bytes);
    wake_locked();
    return true;
}

bool ResponseStream::try_write(std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    if (m_ended || m_finished || !has_room_locked())
        return false;
    m_waiting.append(bytes);
    wake_locked();
    return true;
}

bool ResponseStream::when_room(std::function<void()> ready)
{
    std::lock_guard lock(m_mutex);
    // Checked under the lock that sent() and end() take, so room cannot appear unnoticed between
    // this check and keeping the callback.
    if (m_ended || m_finished || has_room_locked())
        return false;
    m_room_ready = std::move(ready);
    return true;
}

void ResponseStream::finish()
{
    std::lock_guard lock(m_mutex);
    if (m_ended || m_finished)
        return;
    m_finished = true;
    // Writers waiting for room must return false now instead of waiting for a sent().
    m_room.notify_all();
    wake_locked();
}

std::stop_token ResponseStream::stop_token() const
{
    return m_stop.get_token();
}

void ResponseStream::keep_until_end(std::shared_ptr<void> owner)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended) {
            m_owners.push_back(std::move(owner));
            return;
        }
    }
    // Ended already: let it go at once, outside the lock, since its destructor may call back into the stream.
    owner.reset();
}

void ResponseStream::attach(std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return;
    // Attaching wakes nobody for bytes written earlier; they wait for a take() or the next write.
    m_wake = std::move(wake);
    m_wake_pending = false;
}

ResponseStream::Taken ResponseStream::take()
{
    std::lock_guard lock(m_mutex);
    Taken taken { std::move(m_waiting), m_finished };
    m_waiting.clear();
    m_in_flight += taken.bytes.size();
    m_wake_pending = false;
    return taken;
}

void ResponseStream::sent()
{
    std::function<void()> ready;
    {
        std::lock_guard lock(m_mutex);
        // Counts everything taken so far as sent, so it must follow the sending of all taken
        // bytes.
        m_in_flight = 0;
        m_room.notify_all();
        // New writes may have filled the bound meanwhile; the callback then stays for a later
        // sent().
        if (has_room_locked())
            ready = std::exchange(m_room_ready, nullptr);
    }
    // Outside the lock: the producer writes again from there.
    if (ready)
        ready();
}

void ResponseStream::end()
{
    std::vector<std::shared_ptr<void>> owners;
    std::function<void()> ready;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        // Set before stop is requested, so a stop callback that asks finds the stream ended.
        m_ended = true;
        m_wake = nullptr;
        m_waiting.clear();
        owners = std::move(m_owners);
        ready = std::exchange(m_room_ready, nullptr);
        m_room.notify_all();
    }
    // Outside the lock: stop callbacks, the producer's call for room and owners' destructors may call back into
    // the stream.
    m_stop.request_stop();
    if (ready)
        ready();
    owners.clear();
}

std::string ResponseStream::cut()
{
    std::string last;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return {};
        last = std::move(m_waiting);
        m_waiting.clear();
        if (!m_finished)
            last += m_options.end_on_shutdown;
    }
    // end() locks the mutex itself, so the block above must have released it.
    end();
    return last;
}

bool ResponseStream::has_ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

StreamBody::StreamBody(std::shared_ptr<ResponseStream> stream)
    : m_stream(std::move(stream))
{
}

StreamBody::~StreamBody()
{
    m_stream->end();
}

OpenedStream open_stream(StreamOptions options)
{
    auto stream = std::make_shared<ResponseStream>(std::move(options));
    auto body = std::make_shared<StreamBody>(stream);
    return { std::move(stream), std::move(body) };
}

}
