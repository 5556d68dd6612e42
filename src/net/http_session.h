#pragma once

// The server's inside (not for use outside src/net): what every connection of one server shares, and the
// session that serves one connection. The public face is http_server.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/elastic_pool.h"
#include "net/http_server.h"

namespace zolta::net::detail {

class HttpSession;

// The one answer an asynchronous handler owes (HttpResponder): the session it goes to, kept alive until then.
struct HttpResponderState {
    explicit HttpResponderState(std::shared_ptr<HttpSession> answered_session);
    ~HttpResponderState();
    HttpResponderState(HttpResponderState const&) = delete;
    HttpResponderState& operator=(HttpResponderState const&) = delete;

    // True for the first caller only.
    bool take() { return !answered.exchange(true); }

    std::shared_ptr<HttpSession> const session;
    std::atomic<bool> answered { false };
};

struct ServerCore {
    ServerCore(HttpServerOptions server_options, HttpRouter server_router, HttpGuard server_guard);

    HttpServerOptions const options;
    HttpRouter const router;
    HttpGuard const guard;
    // Where handlers and file reads run: the only work of the server that may block.
    ElasticPool handlers;
    // Set by stop(): no connection is accepted any more.
    std::atomic<bool> stopping { false };
    // A drain: connections close once the request in progress is answered.
    std::atomic<bool> draining { false };
    // The drain's deadline passed: streams end now.
    std::atomic<bool> cutting { false };

    void add(std::shared_ptr<HttpSession> const& session);
    void remove(HttpSession const* session);
    std::vector<std::shared_ptr<HttpSession>> sessions() const;

    // Requests between a complete head and the end of their answer.
    void begin_request();
    void end_request();
    // True when no request is in progress before `deadline`.
    bool wait_for_requests(std::chrono::steady_clock::time_point deadline);
    // True when every session has ended before `deadline`.
    bool wait_for_sessions(std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_map<HttpSession const*, std::weak_ptr<HttpSession>> m_sessions;
    std::size_t m_requests { 0 };
};

// One connection: read a request head, check it, read its body, run its handler on the pool, write the
// answer, and again. The session owns itself through its pending operation (a read, a write, a timer, a
// handler on the pool); when the last one completes without starting another, it goes. Every member is used
// on the session's strand only, apart from the executor.
class HttpSession final : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(ServerCore& core, boost::asio::ip::tcp::socket socket);
    ~HttpSession();

    HttpSession(HttpSession const&) = delete;
    HttpSession& operator=(HttpSession const&) = delete;

    boost::asio::any_io_executor const& executor() const { return m_executor; }
    ServerCore& core() const { return m_core; }

    // From any thread: answers the request in progress on the session's strand (closing the connection
    // after it when `close_after`); nothing once the connection has closed.
    void post_answer(HttpResponse response, bool close_after = false);

    void start();
    // From stop(), each run on the session's strand.
    void drain();
    void cut();
    void abort();
    // After the event loop has ended, from the thread that stopped it: a stream still attached stops waking
    // a loop that is about to go.
    void end_stream_now();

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

    void await_request();
    void read_some();
    void on_read(boost::system::error_code const& error, std::size_t count);
    void begin_head();
    void parse_head();
    void on_head_bytes(boost::system::error_code const& error, std::size_t count);
    void on_head(boost::system::error_code const& error);
    // Answers what a failed read of a request's head or body calls for, or closes the connection.
    void on_read_failed(boost::system::error_code const& error);
    void check_head();
    void read_body();
    void on_body(boost::system::error_code const& error);
    void dispatch();
    HttpResponse handle(HttpRequest& request) const;
    void run_async_handler(HttpResponder responder);
    void answer(HttpResponse response);
    void refuse(int status, std::string_view text);

    std::string head_for(HttpResponse const& response, bool body_allowed) const;
    void begin_stream(std::shared_ptr<StreamBody> stream, std::string head);
    void stream_step();
    void stream_sent();
    void stream_done();
    void on_stream_ready();
    std::string chunk(std::string_view bytes) const;
    void pieces_next();
    void on_piece(std::string piece, bool read);

    void send(std::string bytes, Step next);
    void write_slice();
    void on_written(boost::system::error_code const& error, std::size_t count);
    void after_answer();
    void linger();
    void on_linger(boost::system::error_code const& error, std::size_t count);
    void client_left();
    void close();
    void finish_request();

    void arm(std::chrono::steady_clock::duration timeout);
    void disarm();
    void wait_for_deadline();
    void on_deadline();

    ServerCore& m_core;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::any_io_executor m_executor;
    boost::asio::steady_timer m_timer;
    // The deadline of what the session waits for now (none: the largest time point), and what the timer waits
    // for, which may be earlier.
    std::chrono::steady_clock::time_point m_deadline { std::chrono::steady_clock::time_point::max() };
    std::chrono::steady_clock::time_point m_timer_expiry {};
    bool m_timer_waiting { false };
    std::uint64_t m_timer_generation { 0 };
    boost::beast::flat_buffer m_buffer;
    // The bytes of the head being read, as the parser took them.
    std::string m_raw_head;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    std::string m_remote_address;

    Phase m_phase { Phase::Idle };
    // A plain read (waiting for a request, watching the client during an answer, lingering) is pending.
    bool m_reading { false };
    bool m_writing { false };
    // The head or body deadline passed: the read that ends now is answered 408.
    bool m_timed_out { false };
    // The request in progress is counted as such by the core.
    bool m_counted { false };

    // The request in progress.
    HttpRequest m_request;
    std::stop_source m_client_stop;
    bool m_keep_alive { true };
    bool m_head_only { false };
    bool m_http10 { false };
    // Its body was not read (or not wholly): what follows on the connection is no request.
    bool m_body_unread { false };
    // Close once the answer is out.
    bool m_close_after { false };

    // The answer being written.
    std::string m_out;
    std::size_t m_out_offset { 0 };
    Step m_after_write { nullptr };
    std::shared_ptr<PieceSource> m_pieces;
    std::uint64_t m_pieces_sent { 0 };
    std::shared_ptr<StreamBody> m_stream;
    bool m_chunked { true };
    bool m_cut_requested { false };
    std::size_t m_lingered { 0 };
};

}
