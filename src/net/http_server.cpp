// The listener and the life of the server: binding, the accept loop, the event loops (one per I/O thread), and
// stopping as a drain or at once. What happens on each connection is in http_session.cpp.

#include "net/http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/files.h"
#include "net/http_session.h"

namespace zolta::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// After the drain's deadline has cut the streams, how long their last bytes may take before every connection
// is closed.
constexpr auto CUT_GRACE = std::chrono::seconds(2);
// Once every connection is closed, how long the sessions may take to notice.
constexpr auto SESSION_END_GRACE = std::chrono::seconds(2);
// How soon the accept loop tries again after a failure that passes (no descriptor free, a connection that
// was reset before it was accepted).
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(50);
// The I/O threads a server runs when its options leave the number open.
constexpr std::size_t MIN_IO_THREADS = 2;
constexpr std::size_t MAX_IO_THREADS = 8;
// The most connections taken at once, one after another, before the loop lets other work run.
constexpr int ACCEPT_BATCH = 64;

// Failures of accept() that concern one connection or a passing shortage, not the listening socket.
bool is_passing_accept_failure(error_code const& error)
{
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EAGAIN:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

Result<asio::ip::address> listen_address(std::string const& host)
{
    error_code error;
    auto address = asio::ip::make_address(host, error);
    if (!error)
        return address;
    // A name ("localhost"): its first address.
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    auto results = resolver.resolve(host, "", error);
    if (error || results.empty())
        return fail("Failed to bind {}: the name does not resolve", host);
    return results.begin()->endpoint().address();
}

}

struct HttpServer::Impl {
    Impl(HttpServerOptions options, HttpRouter router, HttpGuard guard)
        : core(std::move(options), std::move(router), std::move(guard))
    {
    }

    void accept();
    void on_accept(error_code error, tcp::socket socket);
    void serve(tcp::socket socket);
    void retry_accept();
    // Runs an event loop until the server stops it, whatever its handlers throw.
    static void run_loop(asio::io_context& loop);

    // The loop that takes the next connection, in turn.
    asio::io_context& next_loop();

    // Declared first, destroyed last: the sessions that the event loops hold use it until the loops go.
    detail::ServerCore core;
    // One event loop per I/O thread; a connection lives on one of them from its accept to its close, so that
    // reading, answering and the answers that handlers hand back never move it from thread to thread (each
    // move would cost a wake-up, which is most of a small request's time).
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // One per loop, made at the start: it makes the loop build its machinery (its descriptors) then, while they
    // are to be had, instead of at its first connection, when the process may have none left.
    std::vector<asio::steady_timer> loop_machinery;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::size_t next_loop_index { 0 };
    std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry_timer;
    std::vector<std::thread> threads;
    std::mutex stop_mutex;
    bool stopped { false };
};

asio::io_context& HttpServer::Impl::next_loop()
{
    auto& loop = *loops[next_loop_index];
    next_loop_index = (next_loop_index + 1) % loops.size();
    return loop;
}

void HttpServer::Impl::accept()
{
    acceptor->async_accept(asio::make_strand(next_loop()),
        [this](error_code const& error, tcp::socket socket) { on_accept(error, std::move(socket)); });
}

void HttpServer::Impl::retry_accept()
{
    retry_timer->expires_after(ACCEPT_RETRY_DELAY);
    retry_timer->async_wait([this](error_code const& error) {
        if (!error && !core.stopping)
            accept();
    });
}

void HttpServer::Impl::serve(tcp::socket socket)
{
    // Past the budget of connections a new client is served in place of one that can be given up; when every
    // connection is busy with a request, the new one is closed at once.
    if (!core.make_room())
        return;
    // A reply goes out as several writes; without this each one after the first waits for the client's delayed
    // acknowledgement, some 40 ms a request on a kept-alive connection.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
        auto session = std::make_shared<detail::HttpSession>(core, std::move(socket));
        session->start(core.add(session));
    } catch (std::exception const&) {
        // No memory for the connection: it closes, and the server goes on.
    }
}

void HttpServer::Impl::on_accept(error_code error, tcp::socket socket)
{
    if (core.stopping)
        return;
    if (!error) {
        serve(std::move(socket));
        // Connections that arrived together are taken at once, without a wait on the event loop for each.
        for (int taken = 1; taken < ACCEPT_BATCH; ++taken) {
            auto next = acceptor->accept(asio::make_strand(next_loop()), error);
            if (error)
                break;
            serve(std::move(next));
        }
        if (!error || error == asio::error::would_block || error == asio::error::try_again)
            return accept();
    }
    if (error == asio::error::operation_aborted)
        return;
    if (error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS || error.value() == ENOMEM) {
        // No descriptor (or memory) left for a new connection: some are given up, and accepting pauses a
        // moment, so that the clients who wait find room instead of a loop that spins.
        core.shed(core.shed_batch());
    }
    if (is_passing_accept_failure(error))
        return retry_accept();
    if (core.options.on_listener_failed)
        core.options.on_listener_failed("accepting connections failed: " + os_error_text(error.value()));
}

void HttpServer::Impl::run_loop(asio::io_context& loop)
{
    // A handler that throws (no memory, no descriptor) ends only itself: the loop runs on for every other
    // connection.
    while (true) {
        try {
            loop.run();
            return;
        } catch (std::exception const& error) {
            std::fprintf(stderr, "HTTP server: a connection's work failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "HTTP server: a connection's work failed\n");
        }
    }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

HttpServer::~HttpServer()
{
    stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options, HttpRouter router, HttpGuard guard)
{
    auto const host = options.host;
    auto const requested_port = options.port;
    auto const io_threads = options.io_threads > 0
        ? options.io_threads
        : std::clamp<std::size_t>(std::thread::hardware_concurrency(), MIN_IO_THREADS, MAX_IO_THREADS);
    auto address = TRY(listen_address(host));

    auto impl = std::make_unique<Impl>(std::move(options), std::move(router), std::move(guard));
    for (std::size_t index = 0; index < io_threads; ++index) {
        impl->loops.push_back(std::make_unique<asio::io_context>(1));
        impl->loop_machinery.emplace_back(*impl->loops.back());
    }
    impl->accept_strand.emplace(asio::make_strand(*impl->loops.front()));
    impl->acceptor.emplace(*impl->accept_strand);
    impl->retry_timer.emplace(*impl->accept_strand);

    auto& acceptor = *impl->acceptor;
    tcp::endpoint const endpoint(address, requested_port);
    error_code error;
    acceptor.open(endpoint.protocol(), error);
    // Only SO_REUSEADDR (a port in TIME_WAIT is taken again), never SO_REUSEPORT, which would let a second
    // server share an address that is already taken instead of failing to bind.
    if (!error)
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    // So that taking the connections that wait never blocks the loop.
    if (!error)
        acceptor.non_blocking(true, error);
    if (error)
        return fail("Failed to bind {}:{}: {}", host, requested_port, os_error_text(error.value()));
    auto const port = acceptor.local_endpoint(error).port();
    if (error)
        return fail("Failed to bind {}:{}: {}", host, requested_port, os_error_text(error.value()));

    // The caller learns the port before any connection is accepted, so that its first request already finds it.
    if (impl->core.options.on_bound)
        impl->core.options.on_bound(port);

    for (auto& loop : impl->loops)
        impl->work.push_back(asio::make_work_guard(*loop));
    Impl* state = impl.get();
    asio::post(*impl->accept_strand, [state] { state->accept(); });
    for (auto& loop : impl->loops)
        impl->threads.emplace_back([loop = loop.get()] { Impl::run_loop(*loop); });

    auto server = std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
    server->m_host = host;
    server->m_port = port;
    return server;
}

void HttpServer::stop(HttpStopMode mode)
{
    if (!m_impl)
        return;
    std::lock_guard stop_lock(m_impl->stop_mutex);
    if (m_impl->stopped)
        return;
    m_impl->stopped = true;
    auto& impl = *m_impl;
    auto& core = impl.core;
    using Clock = std::chrono::steady_clock;

    // No connection is accepted from here on: the listener closes on its own strand, and this waits for it.
    core.stopping = true;
    core.stop_value_waits();
    std::promise<void> closed;
    asio::post(*impl.accept_strand, [&impl, &closed] {
        error_code ignored;
        impl.acceptor->close(ignored);
        impl.retry_timer->cancel();
        closed.set_value();
    });
    closed.get_future().wait();

    auto const each_session = [&core](void (detail::HttpSession::*action)()) {
        for (auto& session : core.sessions())
            asio::post(session->executor(), [session, action] { (session.get()->*action)(); });
    };
    if (mode == HttpStopMode::Drain) {
        core.draining = true;
        each_session(&detail::HttpSession::drain);
        if (!core.wait_for_requests(Clock::now() + core.options.drain_deadline)) {
            core.cutting = true;
            each_session(&detail::HttpSession::cut);
            core.wait_for_requests(Clock::now() + CUT_GRACE);
        }
    }
    each_session(&detail::HttpSession::abort);
    // From here on an answer given through a responder, from whatever thread and however late, is dropped:
    // the loops it would be posted to are about to go.
    {
        std::lock_guard life_lock(core.life->mutex);
        core.life->alive = false;
    }
    // Handlers that still run finish here; their answers find their connections closed.
    core.handlers.shutdown(ElasticPool::Pending::Drop);
    core.wait_for_sessions(Clock::now() + SESSION_END_GRACE);

    // What the closing handed to the loops meanwhile (a handler's call reset when its client went) runs before
    // they stop: each loop runs what waits in it in turn.
    for (auto& loop : impl.loops) {
        auto reached = std::make_shared<std::promise<void>>();
        asio::post(*loop, [reached] { reached->set_value(); });
        reached->get_future().wait_for(SESSION_END_GRACE);
    }
    impl.work.clear();
    for (auto& loop : impl.loops)
        loop->stop();
    for (auto& thread : impl.threads)
        thread.join();
    impl.threads.clear();
    for (auto& session : core.sessions())
        session->end_now();
    impl.retry_timer.reset();
    impl.acceptor.reset();
    impl.accept_strand.reset();
    impl.loop_machinery.clear();
    // Destroys what the loops still held, the sessions among them.
    impl.loops.clear();
}

}
