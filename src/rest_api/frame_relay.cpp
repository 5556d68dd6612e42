/*
 * Queues server-sent-event frames between a sender and the client's stream, and tells the sender
 * when to stop and go on reading its peer. send() appends to a queue that flush_locked() moves, in
 * order, into the stream once serve() has opened one. One mutex guards the shared state, and the
 * methods ending in _locked expect it to be held. The sender's callback is taken out under the
 * lock but run after it, since it may call back into the relay. finish() lets the queue drain
 * first, while close() discards it.
 */
#include "rest_api/frame_relay.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "rest_api/stream_producer.h"

namespace zolta::rest_api {

namespace {

// An SSE comment, which clients skip.
constexpr std::string_view KEEP_ALIVE_COMMENT = ": keep-alive\n\n";

constexpr std::string_view CUT_SHORT_MESSAGE = "The REST API was switched off before the stream ended";

}

struct FrameRelay::State : std::enable_shared_from_this<FrameRelay::State> {
    // At least 1: with a bound of 0, even an empty queue would count as full before the stream
    // begins.
    explicit State(std::size_t max_waiting_frames)
        : max_waiting(std::max<std::size_t>(max_waiting_frames, 1))
    {
    }

    bool has_room_locked() const
    {
        // A closed relay counts as having room, so that a paused sender wakes up instead of
        // waiting for a client that is gone.
        if (closed)
            return true;
        // With a bound of 64, the 64th frame queued before the stream exists ends the room;
        // afterwards a single frame the stream refused is enough.
        return writer ? waiting.empty() : waiting.size() < max_waiting;
    }

    // The sender's call for room, when it is due now.
    std::function<void()> due_ready_locked()
    {
        // Taking the callback out of the state makes it run once, even when several threads make
        // room.
        if (ready && has_room_locked())
            return std::exchange(ready, nullptr);
        return nullptr;
    }

    // Moves what waits into the stream while it takes it. What it refuses waits for the stream's call for room,
    // unless the stream has ended, which closes the relay.
    void flush_locked()
    {
        while (writer) {
            while (!waiting.empty() && writer->try_write(waiting.front()))
                waiting.pop_front();
            if (waiting.empty()) {
                // The stream is told of the end only with the queue empty, and once, though later
                // flushes pass here again.
                if (finished && !writer_finished) {
                    writer_finished = true;
                    writer->finish();
                }
                return;
            }
            if (writer->has_ended()) {
                closed = true;
                waiting.clear();
                writer.reset();
                return;
            }
            if (room_asked)
                return;
            // The writer is held by this state, so a strong reference in its callback would form a
            // cycle.
            room_asked = writer->when_room([weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->on_stream_room();
            });
            // Not kept: the server made room meanwhile, so the frames are tried again.
            if (room_asked)
                return;
        }
    }

    void on_stream_room()
    {
        std::function<void()> due;
        {
            std::lock_guard lock(mutex);
            // Cleared before the flush, which could otherwise not ask for room again.
            room_asked = false;
            flush_locked();
            due = due_ready_locked();
        }
        if (due)
            due();
    }

    std::size_t const max_waiting;
    mutable std::mutex mutex;
    std::deque<std::string> waiting;
    std::shared_ptr<net::StreamWriter> writer;
    std::function<void()> ready;
    bool finished { false };
    bool writer_finished { false };
    bool closed { false };
    // The stream keeps a call for room from this relay.
    bool room_asked { false };
};

FrameRelay::FrameRelay(std::size_t max_waiting)
    : m_state(std::make_shared<State>(max_waiting))
{
}

FrameRelay::~FrameRelay() = default;

bool FrameRelay::send(std::string frame)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed || m_state->finished)
        return false;
    m_state->waiting.push_back(std::move(frame));
    m_state->flush_locked();
    // Read after the flush, which closes the relay when it finds the stream ended.
    return !m_state->closed;
}

bool FrameRelay::has_room() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->has_room_locked();
}

void FrameRelay::when_room(std::function<void()> ready)
{
    {
        std::lock_guard lock(m_state->mutex);
        // Checked and stored under one lock, so that room made in between cannot be missed.
        if (!m_state->has_room_locked()) {
            m_state->ready = std::move(ready);
            return;
        }
    }
    ready();
}

void FrameRelay::finish()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed || m_state->finished)
        return;
    m_state->finished = true;
    m_state->flush_locked();
}

bool FrameRelay::has_finished() const
{
    std::lock_guard lock(m_state->mutex);
    // Stays false when close() came first, since finish() then returns early.
    return m_state->finished;
}

void FrameRelay::close()
{
    std::function<void()> due;
    std::shared_ptr<net::StreamWriter> writer;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        m_state->waiting.clear();
        writer = std::move(m_state->writer);
        due = m_state->due_ready_locked();
    }
    // Outside the lock: the sender goes on (and learns that its client is gone).
    if (due)
        due();
}

// The stream's call for room holds this relay weakly, so `owner` has to keep the FrameRelay alive,
// or the frames still waiting go with it.
std::shared_ptr<net::StreamBody> FrameRelay::serve(std::shared_ptr<void> owner,
    std::optional<std::chrono::milliseconds> keep_alive)
{
    std::function<void()> due;
    std::shared_ptr<net::StreamBody> body;
    {
        std::lock_guard lock(m_state->mutex);
        // Waiting frames of 300 and 500 bytes raise the default bound by 800.
        net::StreamOptions options;
        // Room for every frame that waits now, so that they all go in at once, before anything is sent.
        for (auto const& frame : m_state->waiting)
            options.max_waiting_bytes += frame.size();
        if (keep_alive) {
            options.keep_alive = keep_alive;
            options.keep_alive_bytes = KEEP_ALIVE_COMMENT;
        }
        options.end_on_shutdown = StreamProducer::error_frame(std::string(CUT_SHORT_MESSAGE));
        auto stream = net::open_stream(std::move(options));
        body = stream.body;
        if (!m_state->closed) {
            m_state->writer = stream.writer;
            m_state->flush_locked();
            due = m_state->due_ready_locked();
        }
    }
    // Outside the lock: an owner's end closes this relay.
    body->keep_until_end(std::move(owner));
    if (due)
        due();
    return body;
}

net::HttpResponse event_stream_answer(FrameRelay& frames, std::shared_ptr<void> owner,
    std::optional<std::chrono::milliseconds> keep_alive)
{
    net::HttpResponse response;
    response.status = 200;
    response.content_type = "text/event-stream";
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Accel-Buffering", "no");
    response.stream = frames.serve(std::move(owner), keep_alive);
    return response;
}

void pace_call(FrameRelay& frames, std::shared_ptr<HttpStreamCall> const& call, RelayLoop const& loop)
{
    if (frames.has_room())
        return;
    // Paused before asking for room: the callback may run at once, and a resume that came ahead of
    // the pause would leave the call paused.
    call->pause();
    // Room may be made on the server's thread, hence the hop to the loop; the weak reference lets
    // a call that ended meanwhile go.
    frames.when_room([weak = std::weak_ptr<HttpStreamCall>(call), to_loop = loop.to_loop] {
        to_loop([weak] {
            if (auto paused = weak.lock())
                paused->resume();
        });
    });
}

}
