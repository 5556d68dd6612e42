#pragma once

// The reading of a worker's event stream by a relay that lives on an event loop. The loop never waits: small
// lines are handled there as they come, and a line that is long, or needs room the budget of documents cannot give
// at once (for its bytes, or for what its handler keeps of it), is read on the relay's pool, where it may wait for
// its turn as long as the run lasts, while the call is paused. The call's end waits until such a read is back, so that the line handler never runs on two threads at
// once: it runs on the loop or on the pool, one line after another, never beside the call's other handlers.

#include <functional>
#include <memory>
#include <string_view>

#include "core/document_memory.h"
#include "net/async_http_client.h"
#include "net/ndjson_reader.h"
#include "rest_api/worker_relay.h"

namespace zolta {
class Runtime;
}

namespace zolta::rest_api {

// `loop` with the runtime's threads for work that blocks as its pool, where a reading may wait for room as long as
// a run lasts without taking a thread that a server's handlers need; `loop` as it is without a runtime.
RelayLoop waiting_loop(RelayLoop loop, Runtime* runtime);

class LoopLines final : public std::enable_shared_from_this<LoopLines> {
public:
    // Handles a line; `wait` says whether it may wait for room where it is handled: RoomWait::Never on the loop,
    // where a handler that needs room that is not free at once answers ReadControl::Later, having changed nothing,
    // and is handed the line again on the pool.
    using LineHandler = std::function<ReadControl(std::string_view line, RoomWait wait)>;

    // `on_line` handles each line, on the loop or on the pool; `deadline` bounds every wait for room (a run's
    // stop). The lines are read on an account of the caller that `caller` is an account of (the run's).
    LoopLines(RelayLoop loop, LineHandler on_line, RoomDeadline deadline, DocumentMemory const* caller);

    // The call whose reply is read; before its first piece comes.
    void attach(std::shared_ptr<HttpStreamCall> call) { m_call = std::move(call); }

    // For HttpStreamHandlers::on_chunk. `after` runs on the loop once the piece's lines have been handled,
    // wherever they were, with what the reading answered (a relay paces its call there, or tells of a refusal).
    using AfterPiece = std::function<void(ReadControl control)>;
    ReadControl on_chunk(std::string_view chunk, AfterPiece const& after = {});

    // For HttpStreamHandlers::done: runs `finish` now, or on the loop once a read on the pool is back.
    void on_done(std::function<void()> finish);

    // Only on the loop, never while a read on the pool is under way (from `after`, or once the call is done).
    NdjsonLineReader::Refusal refusal() const { return m_reader.refusal(); }

private:
    void read_on_pool(AfterPiece after);
    void back_on_loop(ReadControl control, AfterPiece const& after);

    RelayLoop m_loop;
    LineHandler m_on_line;
    NdjsonLineReader m_reader;
    std::shared_ptr<HttpStreamCall> m_call;
    bool m_on_pool { false };
    // What the next piece answers once a read on the pool ended the reading.
    ReadControl m_ended { ReadControl::Continue };
    std::function<void()> m_finish;
};

}
