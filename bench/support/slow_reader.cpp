/*
 * Plays a slow client: the constructor sends one request over a loopback socket, and the answer
 * then leaves the small receive buffer only as fast as take() is called. The constructor sets
 * m_open and take() clears it when the stream ends or fails. status() parses the first bytes that
 * take() keeps in m_opening.
 */
#include "support/slow_reader.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zolta::bench {

namespace {

// What an answer keeps of its opening: its status line and enough of the rest to tell one refusal from another.
constexpr std::size_t OPENING_BYTES = 512;

}

SlowReader::SlowReader(std::uint16_t port, std::string const& request)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // Set before connect(), because TCP agrees on window scaling during the handshake.
    int const buffer = 4096;
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_open = ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::send(m_fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

void SlowReader::take(std::size_t bytes)
{
    std::string piece(bytes, '\0');
    auto const got = m_open ? ::recv(m_fd.get(), piece.data(), piece.size(), MSG_DONTWAIT) : -1;
    if (got > 0) {
        m_taken += static_cast<std::uint64_t>(got);
        // With 500 bytes kept and 100 arriving, 12 more are kept, while m_taken counts all 100.
        if (m_opening.size() < OPENING_BYTES)
            m_opening.append(piece.data(), std::min<std::size_t>(static_cast<std::size_t>(got), OPENING_BYTES - m_opening.size()));
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        m_open = false;
    }
}

int SlowReader::status() const
{
    // "HTTP/1.1 200 ..."
    if (m_opening.size() < 12 || !m_opening.starts_with("HTTP/1."))
        return 0;
    return std::stoi(m_opening.substr(9, 3));
}

std::uint64_t bytes_in(std::filesystem::path const& folder)
{
    std::error_code error;
    std::uint64_t bytes = 0;
    // A folder that cannot be opened gives 0, and a file that vanishes before its size is read
    // adds 0.
    for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        std::error_code size_error;
        auto const size = entries->file_size(size_error);
        bytes += size_error ? 0 : size;
    }
    return bytes;
}

}
