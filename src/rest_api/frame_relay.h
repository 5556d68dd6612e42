#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace zolta::rest_api {

// Where the frames of one stream meet its client. Until the client's stream has begun, frames wait here (a
// bounded number; the sender waits for room). From then on each frame goes to the client from the sending
// thread itself, with no hand-over between threads, while the client's thread waits in serve() and writes a
// comment whenever `keep_alive` passes without a write, which tells whether the client is still there while the
// sender has nothing to say.
class FrameRelay {
public:
    explicit FrameRelay(std::size_t max_waiting);

    // Sender side: hands `frame` over; false once the client is gone (a failed write, or close()) or `stop` was
    // requested while waiting for room.
    bool send(std::string frame, std::stop_token const& stop = {});
    // Sender side: no frame follows; serve() returns true once what waits is written.
    void finish();
    // Either side: the client will not be served (its reply was dropped); sends fail from now on.
    void close();

    // Client side: writes the frames that wait, then serves the stream until finish() (answers true), or until
    // a write fails or the writer's stop is requested (answers false). The writer is not used once it returns.
    // Without `keep_alive` no comment is ever written.
    bool serve(net::StreamWriter& writer, std::optional<std::chrono::milliseconds> keep_alive = std::nullopt);

private:
    bool write_locked(std::string_view bytes);

    std::size_t const m_max_waiting;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::vector<std::string> m_waiting;
    net::StreamWriter* m_writer { nullptr };
    std::chrono::steady_clock::time_point m_last_write;
    bool m_finished { false };
    bool m_closed { false };
};

}
