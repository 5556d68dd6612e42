#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.h"

// One TCP connection to a server on 127.0.0.1, for tests that must see what goes over a single connection (how
// many requests it carries, when the reply's head arrives, when the server closes it).
class RawConnection {
public:
    // `receive_buffer`, when given, is the socket's receive buffer, set before it connects (a client that
    // takes its answer slowly).
    static std::optional<RawConnection> open(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt)
    {
        zolta::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.is_open())
            return std::nullopt;
        if (receive_buffer)
            ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(*receive_buffer));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return std::nullopt;
        return RawConnection(std::move(socket));
    }

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto sent = ::send(m_socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                m_failure = std::string("send failed: ") + std::strerror(errno);
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Everything received up to and including `marker`, or nothing when the connection closes or `patience`
    // passes first. Bytes after the marker are kept for the next read.
    std::optional<std::string> read_until(std::string_view marker, std::chrono::milliseconds patience)
    {
        auto const size = wait_for(marker, patience);
        if (!size)
            return std::nullopt;
        return take(*size);
    }

    // Exactly `count` bytes, or nothing when the connection closes or `patience` passes first.
    std::optional<std::string> read_exactly(std::size_t count, std::chrono::milliseconds patience)
    {
        auto const deadline = std::chrono::steady_clock::now() + patience;
        while (unread().size() < count) {
            if (!receive_some(deadline))
                return std::nullopt;
        }
        return take(count);
    }

    // The body of a chunked reply whose head has been read, its framing taken off: the chunks up to the last,
    // empty one. Nothing when the connection closes or `patience` passes before the last chunk.
    std::optional<std::string> read_chunked_body(std::chrono::milliseconds patience)
    {
        std::string body;
        while (true) {
            auto size_line = read_until("\r\n", patience);
            if (!size_line)
                return std::nullopt;
            auto const size = std::stoul(*size_line, nullptr, 16);
            auto data = read_exactly(size + 2, patience);
            if (!data)
                return std::nullopt;
            if (size == 0)
                return body;
            body += data->substr(0, size);
        }
    }

    // Reads one whole reply with a Content-Length body: its head and body.
    std::optional<std::string> read_reply(std::chrono::milliseconds patience)
    {
        // The head stays in the buffer until the whole reply is there; a reply that fills the buffer alone is then
        // handed over without a copy.
        auto const head_size = wait_for("\r\n\r\n", patience);
        if (!head_size)
            return std::nullopt;
        auto const head = unread().substr(0, *head_size);
        std::size_t length = 0;
        auto const name = std::string_view("content-length:");
        for (std::size_t line = 0; line < head.size();) {
            auto end = head.find("\r\n", line);
            std::string lowered(head.substr(line, end - line));
            for (auto& c : lowered)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (lowered.starts_with(name))
                length = std::stoul(lowered.substr(name.size()));
            line = end + 2;
        }
        auto const deadline = std::chrono::steady_clock::now() + patience;
        auto const size = *head_size + length;
        m_buffer.reserve(m_read + size);
        while (unread().size() < size) {
            if (!receive_some(deadline))
                return std::nullopt;
        }
        if (m_read == 0 && m_buffer.size() == size) {
            auto reply = std::move(m_buffer);
            m_buffer = std::string();
            return reply;
        }
        return take(size);
    }

    // True once the server has closed its side: a read gives end of file within `patience`.
    bool closed_by_server(std::chrono::milliseconds patience)
    {
        auto const deadline = std::chrono::steady_clock::now() + patience;
        while (receive_some(deadline)) {
        }
        return m_closed;
    }

    // Whether the peer has closed its side (a read gave end of file).
    bool peer_closed() const { return m_peer_closed; }

    // Why the last read that gave nothing did so (for a failure's message).
    std::string const& last_failure() const { return m_failure; }

    // What was received and not read yet.
    std::string_view unread() const { return std::string_view(m_buffer).substr(m_read); }

    // Whether what the server sent and nothing has read yet begins with `prefix`, looked at in the socket without
    // taking it: an answer that waits there keeps the server's side of the connection as full as it is.
    bool waiting_begins_with(std::string_view prefix) const
    {
        std::string head(prefix.size(), '\0');
        auto const peeked = ::recv(m_socket.get(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
        return peeked == static_cast<ssize_t>(head.size()) && head == prefix;
    }

    // Stops sending (the server reads end of file) while the connection can still receive.
    void shut_down_sending() { ::shutdown(m_socket.get(), SHUT_WR); }

    // Leaves abruptly, as a client that is killed or gives up does: the connection is reset. (A plain close
    // tells the server only that no more requests come; it may still answer.)
    void abort()
    {
        linger const abort { .l_onoff = 1, .l_linger = 0 };
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        m_socket = zolta::UniqueFd();
    }

private:
    explicit RawConnection(zolta::UniqueFd socket)
        : m_socket(std::move(socket))
    {
    }

    // Appends what arrives before the deadline; false on end of file, an error or the deadline.
    bool receive_some(std::chrono::steady_clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_failure = "nothing arrived in time";
            return false;
        }
        pollfd entry { m_socket.get(), POLLIN, 0 };
        auto const ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            m_failure = ready == 0 ? "nothing arrived in time" : std::string("poll failed: ") + std::strerror(errno);
            return false;
        }
        // Received straight into the buffer's end, as much as the socket holds and the buffer has room for, so
        // that a large answer takes few calls and no copy on the way; the buffer grows only once it is full, so
        // that one given room ahead (a reply of known length) is not moved. (The size resize_and_overwrite hands
        // its operation is not used: when the string grows, libstdc++ 12 hands it the new capacity rather than
        // the size asked for.)
        m_buffer.reserve(RECEIVE_PIECE);
        ssize_t received = 0;
        auto const filled = m_buffer.size();
        auto const room = m_buffer.capacity() - filled;
        auto const piece = room > 0 ? room : RECEIVE_PIECE;
        m_buffer.resize_and_overwrite(filled + piece, [&](char* data, std::size_t) {
            received = ::recv(m_socket.get(), data + filled, piece, 0);
            return filled + static_cast<std::size_t>(std::max<ssize_t>(received, 0));
        });
        if (received <= 0) {
            m_failure = received == 0 ? "closed by the peer" : std::string("receive failed: ") + std::strerror(errno);
            m_peer_closed = received == 0;
            m_closed = true;
            return false;
        }
        return true;
    }

    // How many unread bytes lead up to and include `marker`, once it has arrived; nothing when the connection
    // closes or `patience` passes first. Nothing is read.
    std::optional<std::size_t> wait_for(std::string_view marker, std::chrono::milliseconds patience)
    {
        auto const deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            if (auto found = unread().find(marker); found != std::string_view::npos)
                return found + marker.size();
            if (!receive_some(deadline))
                return std::nullopt;
        }
    }

    // The next `count` unread bytes, which are then read.
    std::string take(std::size_t count)
    {
        std::string taken(unread().substr(0, count));
        consume(count);
        return taken;
    }

    // Marks the next `count` unread bytes read. What was read is dropped from the buffer's front once it is at
    // least half of it, so that reading piece by piece through a large buffer moves each byte about once.
    void consume(std::size_t count)
    {
        m_read += count;
        if (m_read == m_buffer.size()) {
            m_buffer.clear();
            m_read = 0;
        } else if (m_read >= m_buffer.size() / 2) {
            m_buffer.erase(0, m_read);
            m_read = 0;
        }
    }

    static constexpr std::size_t RECEIVE_PIECE = 256 * 1024;

    zolta::UniqueFd m_socket;
    std::string m_buffer;
    // How much of m_buffer's front has been read.
    std::size_t m_read { 0 };
    bool m_closed { false };
    bool m_peer_closed { false };
    std::string m_failure;
};

// The whole reply to `request` sent on a fresh connection, head and body, when one with status 200 came within
// `patience`.
inline std::optional<std::string> ok_reply(std::uint16_t port, std::string const& request, std::chrono::milliseconds patience)
{
    auto connection = RawConnection::open(port);
    if (!connection || !connection->send(request))
        return std::nullopt;
    auto reply = connection->read_reply(patience);
    if (!reply || !reply->starts_with("HTTP/1.1 200"))
        return std::nullopt;
    return reply;
}

// The listening socket of this process bound to `port` on IPv4, or -1. Tests shut it down to make a server's
// accept loop fail as a dead listener would.
inline int listening_socket_on(std::uint16_t port)
{
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int const fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof(listening);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        sockaddr_in address {};
        socklen_t length = sizeof(address);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
            && ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}
