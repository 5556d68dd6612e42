#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http_server.h"

namespace zolta::rest_api {

// Where the frames of one server-sent-event stream meet its client. Until the answer's stream exists, frames
// wait here (a bounded number; the sender waits for room). From then on each frame goes into the stream from
// the sending thread itself, and the server writes it to the client from its own thread: no thread waits on
// the client's side. One thread sends.
class FrameRelay {
public:
    explicit FrameRelay(std::size_t max_waiting);

    // Sender side: hands `frame` over; false once the client is gone (the stream ended, or close()) or `stop`
    // was requested while waiting for room.
    bool send(std::string frame, std::stop_token const& stop = {});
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

private:
    // Writes the frames that wait to the stream, outside the lock; false when the stream has ended.
    bool flush(std::unique_lock<std::mutex>& lock, std::stop_token const& stop);

    std::size_t const m_max_waiting;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::vector<std::string> m_waiting;
    std::shared_ptr<net::StreamWriter> m_writer;
    bool m_finished { false };
    bool m_closed { false };
};

}
