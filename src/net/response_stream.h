#pragma once

// A streamed answer's body. The handler opens it, hands the writer to whatever produces the body (a thread
// that reads the worker, an event sink) and returns the answer at once; producers write from any thread, and
// the server's I/O thread sends what they wrote as it comes. No thread waits on the client's side of a stream:
// a producer waits only when more than a bounded amount of its output is still unsent, which keeps a slow
// client from growing the server's memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zolta::net {

// Where a streamed answer's producer writes.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;

    // Queues `bytes` for the client. Waits while the unsent bytes reach the stream's bound, until there is
    // room, `stop` is requested or the stream ends; false once the stream has ended (the client left, the
    // server stopped, or finish() came first). NOTE: Before the handler has returned its answer nothing is
    // sent, so a handler itself writes with try_write() and leaves longer output to its producer.
    virtual bool write(std::string_view bytes, std::stop_token const& stop = {}) = 0;
    // Queues `bytes` without waiting: false when the bound is reached or the stream has ended.
    virtual bool try_write(std::string_view bytes) = 0;
    // For a producer that must never wait (one on an event loop), after try_write() was refused: keeps `ready`
    // to be called once, on the thread that makes room (the server's, as it sends) or ends the stream, as soon
    // as the unsent bytes fall below the bound or the stream ends. Answers false, keeping nothing, when there is
    // room already or the stream has ended or finished. A later call replaces a kept one.
    virtual bool when_room(std::function<void()> ready) = 0;
    // Nothing follows: the client gets what waits, then the end of the body.
    virtual void finish() = 0;
    // Requested once the stream has ended, whatever ended it.
    virtual std::stop_token stop_token() const = 0;
    // Whether the stream has ended (set before its stop token is requested).
    virtual bool has_ended() const = 0;
};

struct StreamOptions {
    // The unsent bytes at which write() waits and try_write() refuses.
    std::size_t max_waiting_bytes { 256 * 1024 };
    // When set, `keep_alive_bytes` are sent whenever this long passes without anything sent, which tells
    // whether the client is still there while the producer has nothing to say.
    std::optional<std::chrono::milliseconds> keep_alive {};
    std::string keep_alive_bytes {};
    // Sent last when the server ends the stream itself before the producer finished it (a drain whose
    // deadline passed), so the client can tell the cut from a complete answer.
    std::string end_on_shutdown {};
    // The client's end of input means it has gone (a page's event stream, whose reader ends its side only as it
    // leaves), so the stream ends then instead of at its next write that fails.
    bool ends_with_client_input { false };
};

// The stream's state, shared by its producers, its answer and the server.
class ResponseStream final : public StreamWriter {
public:
    explicit ResponseStream(StreamOptions options);
    ~ResponseStream() override;

    bool write(std::string_view bytes, std::stop_token const& stop = {}) override;
    bool try_write(std::string_view bytes) override;
    bool when_room(std::function<void()> ready) override;
    void finish() override;
    std::stop_token stop_token() const override;

    // Keeps `owner` alive until the stream has ended (a slot, a subscription, the producer's own state).
    void keep_until_end(std::shared_ptr<void> owner);

    // The server's side.
    StreamOptions const& options() const { return m_options; }
    // `wake` is called, with the stream's lock held (so it must only post), whenever there is something to
    // send and no earlier call is still waiting for take().
    void attach(std::function<void()> wake);
    struct Taken {
        std::string bytes;
        bool finished { false };
    };
    // Everything that waits; its bytes count against the bound until sent() is called.
    Taken take();
    void sent();
    // Ends the stream: writers fail from now on, the stop token is requested and the owners are let go.
    void end();
    // Ends the stream as the server's shutdown does: answers what still waits followed by `end_on_shutdown`
    // (nothing when the stream had ended already; no ending text when the producer had finished).
    std::string cut();
    bool has_ended() const override;

private:
    bool has_room_locked() const;
    void wake_locked();

    StreamOptions const m_options;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_room;
    std::string m_waiting;
    std::size_t m_in_flight { 0 };
    bool m_finished { false };
    bool m_ended { false };
    bool m_wake_pending { false };
    std::function<void()> m_wake;
    // A producer's call for room (when_room).
    std::function<void()> m_room_ready;
    std::vector<std::shared_ptr<void>> m_owners;
    std::stop_source m_stop;
};

// What an answer holds of its stream. Dropping it unsent (a HEAD request, a client that left before the
// handler returned, a server that stops) ends the stream, so its producer stops.
class StreamBody {
public:
    explicit StreamBody(std::shared_ptr<ResponseStream> stream);
    ~StreamBody();
    StreamBody(StreamBody const&) = delete;
    StreamBody& operator=(StreamBody const&) = delete;

    void keep_until_end(std::shared_ptr<void> owner) { m_stream->keep_until_end(std::move(owner)); }
    ResponseStream& stream() const { return *m_stream; }

private:
    std::shared_ptr<ResponseStream> m_stream;
};

struct OpenedStream {
    std::shared_ptr<StreamWriter> writer;
    // For HttpResponse::stream.
    std::shared_ptr<StreamBody> body;
};

OpenedStream open_stream(StreamOptions options = {});

}
