#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/async_http_client.h"
#include "net/http_server.h"
#include "rest_api/worker_relay.h"

namespace zolta::rest_api {

// Where the frames of one server-sent-event stream meet its client. Its sender reads a peer (the worker) on an
// event loop and never waits: until the answer's stream exists, frames wait here; from then on each frame goes
// into the stream at once while the stream has room, and waits here when it has none. Either way the sender
// learns that the client does not keep up (has_room) and stops reading its peer until it does (when_room), so
// that a client that does not read holds a bounded amount: the stream's bound and the frames of one piece
// read from the peer. The server writes the stream to the client from its own thread. Every member may be
// called from any thread.
class FrameRelay {
public:
    // `max_waiting`: the frames that may wait for the stream to begin before the sender is asked to pause.
    explicit FrameRelay(std::size_t max_waiting);
    ~FrameRelay();
    FrameRelay(FrameRelay const&) = delete;
    FrameRelay& operator=(FrameRelay const&) = delete;

    // Sender side: hands `frame` over; false once the client is gone (the stream ended, or close()), or after
    // finish().
    bool send(std::string frame);
    // Sender side: whether the client keeps up. False while frames wait for room in the stream, or, before the
    // stream exists, while `max_waiting` of them wait for it; true once the client is gone.
    bool has_room() const;
    // Sender side: calls `ready` once has_room() is true (at once when it is true now), on the thread that made
    // the room: the server's as it sends, or the one that ended the stream. A later call replaces a kept one.
    void when_room(std::function<void()> ready);
    // Sender side: no frame follows; the stream ends once what waits is written.
    void finish();
    // Either side: whether the sender has called finish().
    bool has_finished() const;
    // Either side: the client will not be served (its reply was dropped); sends fail from now on.
    void close();

    // Client side, once: the answer's streamed body, fed from now on by this relay (the frames that wait go
    // first). `owner` is kept until the stream ends. With `keep_alive` a comment is written whenever that long
    // passes without a write, which tells whether the client is still there while the sender has nothing to
    // say. A stream that the server cuts short (switching the API off) ends with an error frame and [DONE].
    std::shared_ptr<net::StreamBody> serve(std::shared_ptr<void> owner,
        std::optional<std::chrono::milliseconds> keep_alive = std::nullopt);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The answer of a relayed server-sent-event stream: 200, text/event-stream, neither cached nor buffered by a
// proxy, with `frames` serving its body (FrameRelay::serve).
net::HttpResponse event_stream_answer(FrameRelay& frames, std::shared_ptr<void> owner,
    std::optional<std::chrono::milliseconds> keep_alive = std::nullopt);

// For a sender that reads `call` on `loop`, after it has handed over the frames of one piece: pauses the call
// while the client does not keep up, and resumes it on the loop once it does or has gone.
void pace_call(FrameRelay& frames, std::shared_ptr<HttpStreamCall> const& call, RelayLoop const& loop);

}
