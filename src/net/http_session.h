#pragma once

// The server's inside (not for use outside src/net): what every connection of one server shares, and the
// session that serves one connection. The public face is http_server.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/elastic_pool.h"
#include "core/request_memory.h"
#include "net/answer_spool.h"
#include "net/http_server.h"
#include "net/request_body.h"

namespace zolta::net::detail {

class HttpSession;
struct ServerCore;

// The memory for bodies (HttpServerOptions::max_body_memory) that one body holds, given back when this goes,
// on whichever thread lets it go: the session while the body is read, the handler's task once it has it. While
// a handler runs on the pool it is also the request's account for what is made of the body (the document's
// values), counted under the same bound.
struct BodyMemory final : RequestMemory {
    BodyMemory(ServerCore& server, HttpSession const* holder)
        : core(server)
        , owner(holder)
    {
    }
    ~BodyMemory() override;
    bool take(std::size_t more, bool small) override;
    BodyMemory(BodyMemory const&) = delete;
    BodyMemory& operator=(BodyMemory const&) = delete;

    ServerCore& core;
    // Only compared, never followed: the one body that may go past the limit is known by it.
    HttpSession const* const owner;
    std::size_t bytes { 0 };
};

// What one read of a connection takes: a request head's bytes, a body's, or what a client sends while it is
// answered.
inline constexpr std::size_t READ_BYTES = 4096;
// A buffer above this size is given back once its answer is out, so that an idle connection stays small.
inline constexpr std::size_t KEPT_BUFFER_BYTES = 64 * 1024;

// Whether the server still serves: answers that handlers give from other threads reach its connections only
// while it does. stop() turns it off, under the lock, before the event loops go, so an answer is either posted
// to a loop that still exists or dropped.
struct ServerLife {
    std::mutex mutex;
    bool alive { true };
};

// Which connections may be closed to make room for a new client, in the order they are given up.
enum class Sheddable : std::uint8_t {
    No,
    // Answered and closing: only dropping what the client still sends.
    Lingering,
    // No whole request head yet: a new connection, or a head still arriving.
    Unstarted,
    // Kept alive between requests.
    Idle,
    // Sending a request body.
    Body,
    // Picked to be closed; the session's own loop closes it.
    Picked,
};

// The one answer an asynchronous handler owes (HttpResponder). It holds its connection only weakly: the session
// owns itself while an answer is owed, and once the server has stopped nothing here reaches it.
struct HttpResponderState {
    explicit HttpResponderState(std::shared_ptr<HttpSession> const& answered_session);
    ~HttpResponderState();
    HttpResponderState(HttpResponderState const&) = delete;
    HttpResponderState& operator=(HttpResponderState const&) = delete;

    // True for the first caller only.
    bool take() { return !answered.exchange(true); }

    // Hands the answer to the connection's event loop; nothing once the server has stopped or the connection
    // has gone.
    void deliver(HttpResponse response, bool close_after = false) const;
    // Queues `task` on the server's handler pool; false once the server has stopped or when no thread could
    // take it.
    bool to_pool(std::function<void()> task) const;

    std::weak_ptr<HttpSession> const session;
    std::shared_ptr<ServerLife> const life;
    // Used only under the life's lock while the server lives.
    ServerCore* const core;
    // The connection's event loop (not its strand, which must not outlive the loop).
    boost::asio::any_io_executor const loop;
    std::atomic<bool> answered { false };
};

struct ServerCore {
    ServerCore(HttpServerOptions server_options, HttpRouter server_router, HttpGuard server_guard);

    HttpServerOptions const options;
    HttpRouter const router;
    HttpGuard const guard;
    // The bound over what waits for readers that the answers come under.
    std::shared_ptr<ReaderBacklog> const backlog;
    // Where the answers that clients read slowly wait, when the options give a place.
    std::unique_ptr<AnswerSpool> const answer_spool;
    // Where handlers and file reads run: the only work of the server that may block.
    ElasticPool handlers;
    std::shared_ptr<ServerLife> const life { std::make_shared<ServerLife>() };
    // The connections kept open at once.
    std::size_t const connection_limit;
    // Set by stop(): no connection is accepted any more.
    std::atomic<bool> stopping { false };
    // A drain: connections close once the request in progress is answered.
    std::atomic<bool> draining { false };
    // The drain's deadline passed: streams end now.
    std::atomic<bool> cutting { false };

    // A session and its serial number, which orders the sessions oldest first.
    std::uint64_t add(std::shared_ptr<HttpSession> const& session);
    void remove(std::uint64_t serial);
    // A session's socket has closed (once per session).
    void note_closed();
    std::vector<std::shared_ptr<HttpSession>> sessions() const;

    // Before a new connection is served: true when it may be kept, which past the limit needs connections given
    // up for it (their closing is posted to their loops); false when every connection is busy with a request.
    bool make_room();
    // Picks up to `count` connections to give up, best first, and posts their closing; answers how many.
    std::size_t shed(std::size_t count);
    // A picked session has closed, or kept its connection because it became busy meanwhile.
    void unpick();
    // How many connections are given up at once when room is needed.
    std::size_t shed_batch() const;

    // The memory of request bodies (HttpServerOptions::max_body_memory): `bytes` more for the body of `session`,
    // a small one or not. False when the rule refuses it: nothing is reserved, and the session's retry_body() is
    // posted once memory comes back.
    bool reserve_body(std::size_t bytes, bool small, std::shared_ptr<HttpSession> const& session);
    // The body of `session` lets go of the `bytes` it held (all it held). Any thread.
    void release_body(std::size_t bytes, HttpSession const* session);
    // `bytes` more for what a handler makes of the body of `session`, on the handler's thread, by the same rule
    // as a body's (a small document's values are always taken): waits up to body_memory_wait for room, false
    // when none came.
    bool reserve_values(std::size_t bytes, bool small, HttpSession const* session);
    // Ends the waits of reserve_values once `stopping` is set: they give up at once.
    void stop_value_waits();

    // Requests between a complete head and the end of their answer.
    void begin_request();
    void end_request();
    // True when no request is in progress before `deadline`.
    bool wait_for_requests(std::chrono::steady_clock::time_point deadline);
    // True when every session has ended before `deadline`.
    bool wait_for_sessions(std::chrono::steady_clock::time_point deadline);

private:
    struct Entry {
        // Read only under the lock: a session leaves the map before its memory goes.
        HttpSession* session;
        std::weak_ptr<HttpSession> weak;
    };
    std::vector<std::shared_ptr<HttpSession>> pick_locked(std::size_t count);
    // The rule of reserve_body, under m_body_mutex: false when it refuses, with nothing reserved.
    bool reserve_locked(std::size_t bytes, bool small, HttpSession const* session);
    static void post_shed(std::vector<std::shared_ptr<HttpSession>> const& picked);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, Entry> m_sessions;
    std::uint64_t m_next_serial { 0 };
    std::size_t m_open { 0 };
    std::size_t m_picked { 0 };
    std::size_t m_requests { 0 };

    std::mutex m_body_mutex;
    std::size_t m_body_bytes { 0 };
    // The one body that may go past the limit (see HttpServerOptions::max_body_memory), if any.
    HttpSession const* m_body_past_limit { nullptr };
    // Bodies that found no room, woken all at once when memory comes back.
    std::vector<std::weak_ptr<HttpSession>> m_body_waiters;
    // Handlers that wait for room for a document's values.
    std::condition_variable m_body_room;
};

// One connection: read a request head, decide on it, read its body, run its handler on the pool, write the
// answer, and again. The session owns itself through its pending operations (a read, a write, a timer, a
// handler on the pool) and, from the moment a request is handled until its answer is out, through itself;
// when the last one completes without starting another, it goes. Every member is used on the session's
// strand only, apart from the executors and the sheddable state.
class HttpSession final : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(ServerCore& core, boost::asio::ip::tcp::socket socket);
    ~HttpSession();

    HttpSession(HttpSession const&) = delete;
    HttpSession& operator=(HttpSession const&) = delete;

    boost::asio::any_io_executor const& executor() const { return m_executor; }
    // The event loop the connection lives on.
    boost::asio::any_io_executor const& loop() const { return m_loop; }
    ServerCore& core() const { return m_core; }
    std::atomic<Sheddable>& sheddable() { return m_sheddable; }

    // Answers the request in progress on the session's strand (closing the connection after it when
    // `close_after`); nothing once the connection has closed. Callers make sure the loop still runs.
    void post_answer(HttpResponse response, bool close_after = false);

    void start(std::uint64_t serial);
    // From stop(), each run on the session's strand.
    void drain();
    void cut();
    void abort();
    // Picked to make room for a new client: closes unless the connection has become busy meanwhile.
    void shed();
    // Memory for bodies came back: a body that waits for it tries again.
    void retry_body();
    // After the event loop has ended, from the thread that stopped it: a stream still attached stops waking
    // a loop that is about to go, and the session lets go of itself.
    void end_now();

private:
    enum class Phase {
        Idle,      // waiting for the next request
        Head,      // reading a request head
        Body,      // reading a request body
        Handling,  // the handler runs on the pool, or an asynchronous handler has not answered yet
        Answering, // writing an answer (its head, its body, a file)
        Streaming, // writing a stream as its producers write it
        Lingering, // the answer is out; reading and dropping what the client still sends, then closing
        Closed,
    };
    using Step = void (HttpSession::*)();
    using Clock = std::chrono::steady_clock;

    void enter(Phase phase);
    Sheddable sheddable_in(Phase phase) const;

    void await_request();
    void read_some();
    // Appends what the last read brought to the buffer; false when the buffer has no room for it.
    bool take_incoming(std::size_t count);
    void on_read(boost::system::error_code const& error, std::size_t count);
    // Reading while a request is handled and answered: the client's next request, its end of input, or its
    // leaving.
    void watch_client();
    void begin_head();
    void parse_head();
    bool skip_empty_lines();
    void note_head_bytes(char const* bytes, std::size_t count);
    void on_head(boost::system::error_code const& error);
    // Answers what a failed read of a request's head or body calls for, or closes the connection.
    void on_read_failed(boost::system::error_code const& error);
    void check_head();
    bool build_request();
    void decide();
    void read_body();
    // Before the body takes up to `incoming` more bytes: moves it to its file when it grows past the route's
    // size for memory, or has the memory it will fill granted. False when reading cannot go on now: the body
    // waits for memory, or was refused.
    bool make_room_for(std::size_t incoming);
    bool spill();
    bool wait_for_memory();
    Clock::time_point body_deadline() const;
    void on_body(boost::system::error_code const& error);
    void dispatch();
    HttpResponse handle(HttpRequest& request) const;
    void run_async_handler(HttpResponder responder);
    void answer(HttpResponse response);
    void refuse(int status, std::string_view text);
    void refuse_with(HttpResponse response);

    std::string head_for(HttpResponse const& response, bool body_allowed) const;
    void begin_stream(std::shared_ptr<StreamBody> stream, std::string head);
    void stream_step();
    void stream_sent();
    void stream_done();
    void on_stream_ready();
    // Lets the answer's buffer go once it is out (or the connection closed).
    void release_out();
    std::string chunk(std::string_view bytes) const;
    void pieces_next();
    // Counts the texts of m_pieces that it holds in memory as waiting for the client.
    void hold_piece_texts();
    void on_piece(std::string piece, bool read);
    // Runs `work` on the handler pool, where it may block; false when no thread could take it.
    bool to_pool(std::function<void()> work);
    // Whether what is left to write of the answer, `unsent` bytes begun at `began`, is read slowly enough and is
    // large enough to wait in a file instead of memory.
    bool should_spill(std::uint64_t unsent, Clock::time_point began) const;
    // Writes the rest of m_out, or of m_pieces, to the spool on the pool and goes on sending from there; when the
    // spool has no room for it now, it goes on from memory and asks again later. spill_pieces() answers whether a
    // spill began.
    void spill_out();
    bool spill_pieces();
    void on_spilled(std::shared_ptr<PieceSource> rest, Step then);
    // Nothing of the answer is being written, spilled or read for its next piece: the moment a stream may send
    // what comes next. Anything else would start a second write on the buffer of the one in flight, or send the
    // stream's next bytes ahead of the piece before them.
    bool between_writes() const;

    void send(std::string bytes, Step next);
    void write_slice();
    void on_written(boost::system::error_code const& error, std::size_t count);
    // True when the client took some of the bytes waiting in the socket since the last look.
    bool client_took_bytes();
    void after_answer();
    void linger();
    void on_linger(boost::system::error_code const& error, std::size_t count);
    void client_left();
    void close();
    void finish_request();

    void arm(Clock::duration timeout);
    void arm_until(Clock::time_point deadline);
    void disarm();
    void wait_for_deadline();
    void on_deadline();

    ServerCore& m_core;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::any_io_executor m_executor;
    boost::asio::any_io_executor m_loop;
    boost::asio::steady_timer m_timer;
    std::uint64_t m_serial { 0 };
    std::atomic<Sheddable> m_sheddable { Sheddable::Unstarted };
    // Held from the moment a request is handled until its answer is out or the connection closes, so that no
    // completed read or timer lets the session go while a handler or a stream still owes the answer.
    std::shared_ptr<HttpSession> m_self;
    // The deadline of what the session waits for now (none: the largest time point), and what the timer waits
    // for, which may be earlier.
    Clock::time_point m_deadline { Clock::time_point::max() };
    Clock::time_point m_timer_expiry {};
    bool m_timer_waiting { false };
    std::uint64_t m_timer_generation { 0 };
    // What the client sent and the session has not taken yet, and where each read lands first.
    boost::beast::flat_buffer m_buffer;
    std::unique_ptr<char[]> m_incoming;
    // The bytes of the head being read, as the parser took them.
    std::string m_raw_head;
    std::optional<boost::beast::http::request_parser<RequestBody>> m_parser;
    std::string m_remote_address;

    Phase m_phase { Phase::Idle };
    // At least one request was answered: an idle connection is a kept-alive one.
    bool m_served { false };
    // A plain read (waiting for a request, watching the client during an answer, lingering) is pending.
    bool m_reading { false };
    bool m_writing { false };
    // The client ended its side: no request follows what it has sent.
    bool m_input_ended { false };
    // The head or body deadline passed: the read that ends now is answered 408.
    bool m_timed_out { false };
    // The request in progress is counted as such by the core.
    bool m_counted { false };
    // The core has heard that the socket closed.
    bool m_closed_noted { false };
    // The head being read: a line began with white space (a folded line), and the last byte ended a line.
    bool m_head_folded { false };
    bool m_head_line_start { false };

    // The request in progress.
    HttpRequest m_request;
    std::stop_source m_client_stop;
    // Requested with the client's stop, and also when the client ends its side while its request is handled and no
    // answer has begun: a browser closing its tab does only that. The answer still goes out (a script may end its
    // side once it has asked and read on), but nothing waits for room for it any longer (HttpRequest::caller_left).
    std::stop_source m_caller_stop;
    bool m_keep_alive { true };
    bool m_head_only { false };
    bool m_http10 { false };
    // Its body was not read (or not wholly): what follows on the connection is no request.
    bool m_body_unread { false };
    // Close once the answer is out.
    bool m_close_after { false };
    // Its body: what the guard allows, when reading began (moved on by the time spent waiting for memory), its
    // announced length, the memory granted to it (held until its handler has returned), and whether it waits for
    // more.
    BodyAllowance m_allowance;
    // Where the route found on the head runs its handler.
    HandlerThread m_handler_thread { HandlerThread::Pool };
    Clock::time_point m_body_began {};
    std::optional<std::uint64_t> m_body_length;
    std::shared_ptr<BodyMemory> m_body_memory;
    bool m_waiting_for_memory { false };
    Clock::time_point m_memory_wait_began {};

    // The answer being written, and what it holds counted as waiting for the client.
    std::string m_out;
    ReaderMemory m_out_memory;
    std::size_t m_out_offset { 0 };
    Step m_after_write { nullptr };
    // The bytes waiting in the socket for the client when the write deadline was last set.
    std::size_t m_unsent_mark { 0 };
    // When the write of m_out began.
    Clock::time_point m_out_began {};
    std::shared_ptr<PieceSource> m_pieces;
    // The texts of m_pieces held in memory, counted as waiting for the client (once, however many answers share
    // them).
    std::vector<std::shared_ptr<void>> m_piece_texts;
    std::uint64_t m_pieces_sent { 0 };
    // When the reading of m_pieces began, and the step after its last piece.
    Clock::time_point m_pieces_began {};
    Step m_after_pieces { nullptr };
    // The rest of the answer is being written to the spool.
    bool m_spilling { false };
    std::shared_ptr<StreamBody> m_stream;
    bool m_chunked { true };
    bool m_cut_requested { false };
    std::size_t m_lingered { 0 };
};

}
