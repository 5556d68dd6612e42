#include "net/connection_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/elastic_pool.h"
#include "core/files.h"

namespace zolta::net {

namespace {

// The part of a request's head or body read ahead from the socket in one system call.
constexpr std::size_t READ_BUFFER_BYTES = 16 * 1024;

std::chrono::milliseconds to_millis(time_t seconds, time_t microseconds)
{
    return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

// Waits for `events` on `fd` for at most `timeout`; true when the socket is ready or has failed (the next read
// or write then reports how).
bool poll_socket(int fd, short events, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pollfd entry { fd, events, 0 };
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int const ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

void address_text(sockaddr_storage const& address, socklen_t length, std::string& ip, int& port)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr const*>(&address), length, host, sizeof(host), service,
            sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV)
        != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// One connection's socket as cpp-httplib reads and writes it, with a read-ahead buffer that lasts as long as the
// connection, so that bytes of a next request read early are never lost.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
        : m_fd(fd)
        , m_read_timeout(read_timeout)
        , m_write_timeout(write_timeout)
    {
    }

    bool has_buffered_bytes() const { return m_offset < m_filled; }

    bool is_readable() const override { return poll_socket(m_fd, POLLIN, m_read_timeout); }
    bool is_writable() const override { return poll_socket(m_fd, POLLOUT, m_write_timeout); }

    ssize_t read(char* target, size_t size) override
    {
        if (!has_buffered_bytes()) {
            if (!is_readable())
                return -1;
            ssize_t received = 0;
            do
                received = ::recv(m_fd, m_buffer, sizeof(m_buffer), 0);
            while (received < 0 && errno == EINTR);
            if (received <= 0)
                return received;
            m_offset = 0;
            m_filled = static_cast<std::size_t>(received);
        }
        auto const count = std::min(size, m_filled - m_offset);
        std::memcpy(target, m_buffer + m_offset, count);
        m_offset += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(char const* data, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t sent = 0;
        do
            sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t length = sizeof(address);
        if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            address_text(address, length, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t length = sizeof(address);
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            address_text(address, length, ip, port);
    }

    socket_t socket() const override { return m_fd; }

private:
    int m_fd;
    std::chrono::milliseconds m_read_timeout;
    std::chrono::milliseconds m_write_timeout;
    char m_buffer[READ_BUFFER_BYTES];
    std::size_t m_offset { 0 };
    std::size_t m_filled { 0 };
};

}

// How long a connection's thread, its connection closed, waits to serve the next one before it ends. A client
// that opens a connection per request (or a stream per connection) then finds a thread that is warm: its stack
// and allocator arena in place, its HTTP client's handles at hand.
constexpr std::chrono::seconds IDLE_CONNECTION_THREAD_TIMEOUT { 5 };

// The accept loop's task queue: a thread per accepted connection, at most `max_connections` connections at
// once. The threads of closed connections wait a few seconds for the next one; shutdown() waits until the last
// connection has been served and joins every thread.
class ConnectionServer::ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(ConnectionServer& server, std::size_t max_connections)
        : m_server(server)
        , m_max(std::max<std::size_t>(max_connections, 1))
        , m_threads({ .max_threads = m_max, .min_threads = 0, .idle_timeout = IDLE_CONNECTION_THREAD_TIMEOUT })
    {
    }

    void enqueue(std::function<void()> serve) override
    {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_running < m_max; });
            ++m_running;
        }
        auto task = std::make_shared<std::function<void()>>(std::move(serve));
        bool posted = false;
        try {
            posted = m_threads.post([this, task] {
                run(*task);
                std::lock_guard lock(m_mutex);
                --m_running;
                m_changed.notify_all();
            });
        } catch (std::exception const&) {
            // No thread could be started at all: served below.
        }
        if (!posted) {
            // The connection is served here, holding up the accept loop meanwhile.
            run(*task);
            std::lock_guard lock(m_mutex);
            --m_running;
        }
    }

    void shutdown() override
    {
        // The accept loop has just ended; when it ended by itself, errno still tells why.
        int const accept_errno = errno;
        {
            std::lock_guard lock(m_server.m_mutex);
            m_server.m_accept_errno = accept_errno;
        }
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_running == 0; });
        }
        m_threads.shutdown();
    }

private:
    static void run(std::function<void()>& serve)
    {
        try {
            serve();
        } catch (...) {
            // The library answers a handler's exception itself; anything else ends only this connection.
        }
        // The function holds the library's reference to the server: it goes before the count drops.
        serve = nullptr;
    }

    ConnectionServer& m_server;
    std::size_t const m_max;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_running { 0 };
    // Declared last: destroyed first, joining its threads while the members they use are still there.
    ElasticPool m_threads;
};

ConnectionServer::ConnectionServer(ConnectionLimits limits)
    : m_limits(limits)
    , m_stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_limits.keep_alive_requests = std::max<std::size_t>(m_limits.keep_alive_requests, 1);
    // The library writes these into each answer's Keep-Alive header; the loop below keeps to them.
    set_keep_alive_timeout(m_limits.keep_alive_idle.count());
    set_keep_alive_max_count(m_limits.keep_alive_requests);
    // A reply goes out as several writes; without this each one after the first waits for the client's delayed
    // acknowledgement, some 40 ms a request on a kept-alive connection.
    set_tcp_nodelay(true);
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second server share an
    // address that is already taken instead of failing to bind.
    set_socket_options([](socket_t socket) {
        int const enabled = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof(enabled));
    });
    new_task_queue = [this] { return new ConnectionThreads(*this, m_limits.max_connections); };
}

ConnectionServer::~ConnectionServer() = default;

void ConnectionServer::begin_stop(StopMode mode)
{
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    std::uint64_t const one = 1;
    if (m_stop_event.is_open())
        (void)!::write(m_stop_event.get(), &one, sizeof(one));
    if (mode == StopMode::Abort) {
        // Each descriptor stays open until its connection is unregistered under this lock, so none of these
        // can name a reused descriptor.
        for (auto const* connection : m_connections)
            ::shutdown(connection->fd, SHUT_RDWR);
    }
}

std::string ConnectionServer::accept_failure() const
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return {};
    if (m_accept_errno == 0)
        return "the listening socket stopped accepting connections";
    return "accepting connections failed: " + os_error_text(m_accept_errno);
}

namespace {

// Set by close_after_this_answer while the connection's own thread handles a request.
thread_local bool t_close_after_answer = false;

}

void ConnectionServer::close_after_this_answer()
{
    t_close_after_answer = true;
}

bool ConnectionServer::wait_for_request(int fd) const
{
    auto const deadline = std::chrono::steady_clock::now() + m_limits.keep_alive_idle;
    while (true) {
        pollfd entries[2] = { { fd, POLLIN, 0 }, { m_stop_event.get(), POLLIN, 0 } };
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        int const ready = ::poll(entries, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || entries[1].revents != 0)
            return false;
        return entries[0].revents != 0;
    }
}

bool ConnectionServer::process_and_close_socket(socket_t sock)
{
    UniqueFd owned(sock);
    int const enabled = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof(enabled));

    Connection connection { sock };
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_connections.push_back(&connection);
    }
    struct Unregister {
        ConnectionServer& server;
        Connection* connection;
        ~Unregister()
        {
            std::lock_guard lock(server.m_mutex);
            server.m_connections.remove(connection);
        }
    } unregister { *this, &connection };

    ConnectionStream stream(sock, to_millis(read_timeout_sec_, read_timeout_usec_),
        to_millis(write_timeout_sec_, write_timeout_usec_));
    bool served = false;
    for (std::size_t count = 1; count <= m_limits.keep_alive_requests; ++count) {
        if (!stream.has_buffered_bytes() && !wait_for_request(sock))
            break;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
        }
        bool client_closes = false;
        t_close_after_answer = false;
        served = process_request(stream, count == m_limits.keep_alive_requests, client_closes, {});
        if (!served || client_closes || t_close_after_answer)
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    return served;
}

}
