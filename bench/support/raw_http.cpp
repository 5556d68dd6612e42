/*
 * Speaks HTTP/1.1 over a blocking loopback socket, with requests written as plain text and answers
 * parsed by hand. Reading goes through m_buffer: fill appends what arrives, and read_line,
 * read_exactly and read_head each take their part from the front, leaving the rest for the next
 * call. read_streamed picks the body's framing from the headers, and read_response and exchange
 * build on it. Sending does not touch m_buffer, so one thread may send while another reads.
 */
#include "support/raw_http.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"

namespace zolta::bench {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return ascii_lowercase(a) == ascii_lowercase(b);
}

}

// The first header with the name wins, and lines without a colon are skipped. The block's last
// line has no line end, because read_head cuts it off, so a missing one means the end of the
// headers.
std::optional<std::string> RawResponse::header(std::string_view name) const
{
    std::string_view rest = headers;
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && equals_ignoring_case(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::string http_request(std::string_view method, std::string_view path, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> const& headers, std::string_view body)
{
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: keep-alive\r\n", method, path, port);
    for (auto const& [name, value] : headers)
        text += fmt::format("{}: {}\r\n", name, value);
    // A POST or PUT with an empty body still states a length of 0, so the server knows that
    // nothing follows.
    if (!body.empty() || method == "POST" || method == "PUT")
        text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    return text;
}

Result<RawConnection> RawConnection::open(std::uint16_t port, std::chrono::milliseconds timeout)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket: {}", os_error_text(errno));
    // The object owns the descriptor from here, so a failed connect closes it on return.
    RawConnection connection(fd);
    // Without this, small writes could be held back to be merged, and that delay would show up in
    // the latencies.
    int enabled = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof(enabled));
    // 1500 ms becomes 1 s and 500000 µs. The limit applies to each blocking call, not to a whole
    // exchange, and zero means no limit. It is set before connect because on Linux the send limit
    // bounds that too.
    timeval limit { .tv_sec = static_cast<time_t>(timeout.count() / 1000),
        .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000) };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return fail("connect to port {}: {}", port, os_error_text(errno));
    return connection;
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_buffer(std::move(other.m_buffer))
{
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_buffer = std::move(other.m_buffer);
    }
    return *this;
}

RawConnection::~RawConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Ends only the sending direction: the server sees the end of the stream while its answer can
// still be read.
void RawConnection::close_sending()
{
    ::shutdown(m_fd, SHUT_WR);
}

void RawConnection::reset()
{
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of an
    // orderly end.
    linger const abort { .l_onoff = 1, .l_linger = 0 };
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(m_fd);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    m_fd = -1;
}

Result<void> RawConnection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the program.
        auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return fail("send: {}", os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<void> RawConnection::fill()
{
    char chunk[16384];
    while (true) {
        auto received = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (received > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(received));
            return {};
        }
        // An orderly close is an error here because the callers still need bytes. read_streamed
        // does its own receiving where a close is the normal end.
        if (received == 0)
            return fail("the server closed the connection");
        if (errno != EINTR)
            return fail("recv: {}", os_error_text(errno));
    }
}

Result<std::string> RawConnection::read_line()
{
    while (true) {
        // The whole buffer is searched again after each fill, so a line end split between two
        // receives is still found.
        auto end = m_buffer.find("\r\n");
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 2);
            return line;
        }
        TRY(fill());
    }
}

Result<std::string> RawConnection::read_exactly(std::size_t count)
{
    while (m_buffer.size() < count)
        TRY(fill());
    std::string bytes = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return bytes;
}

Result<RawResponse> RawConnection::read_head()
{
    while (m_buffer.find("\r\n\r\n") == std::string::npos)
        TRY(fill());
    auto end = m_buffer.find("\r\n\r\n");
    // From "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" this keeps all but the final blank line. The status
    // becomes 200 and the headers "A: b", while body bytes already received stay in the buffer.
    std::string head = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 4);
    auto line_end = head.find("\r\n");
    std::string_view status_line = std::string_view(head).substr(0, line_end);
    RawResponse response;
    auto space = status_line.find(' ');
    if (space == std::string_view::npos)
        return fail("not an HTTP answer: {}", status_line);
    auto code = status_line.substr(space + 1, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), response.status).ec != std::errc {})
        return fail("not an HTTP answer: {}", status_line);
    response.headers = line_end == std::string::npos ? std::string() : head.substr(line_end + 2);
    return response;
}

Result<RawResponse> RawConnection::read_response()
{
    std::string body;
    auto response = TRY(read_streamed([&body](std::string_view piece, Clock::time_point) { body.append(piece); }));
    response.body = std::move(body);
    return response;
}

Result<RawResponse> RawConnection::read_streamed(
    std::function<void(std::string_view piece, Clock::time_point arrived)> const& on_piece)
{
    auto response = TRY(read_head());
    auto encoding = response.header("Transfer-Encoding");
    // Chunked framing is looked at before Content-Length, so it decides when an answer has both.
    if (encoding && ascii_lowercase(*encoding).find("chunked") != std::string::npos) {
        while (true) {
            auto size_line = TRY(read_line());
            std::size_t size = 0;
            // Sizes are hexadecimal and anything after a semicolon is ignored: "1a;x" means 26
            // bytes.
            auto digits = trim(std::string_view(size_line).substr(0, size_line.find(';')));
            if (std::from_chars(digits.data(), digits.data() + digits.size(), size, 16).ec != std::errc {})
                return fail("bad chunk size: {}", size_line);
            if (size == 0) {
                // Trailers, if any, end with an empty line.
                while (!TRY(read_line()).empty()) { }
                return response;
            }
            auto data = TRY(read_exactly(size));
            // The time is taken once the whole chunk is in, not at its first byte.
            on_piece(data, Clock::now());
            // Takes the line end that follows the chunk's data; left in place, it would be read as
            // the next size line.
            TRY(read_line());
        }
    }
    if (auto length = response.header("Content-Length")) {
        std::size_t size = 0;
        if (std::from_chars(length->data(), length->data() + length->size(), size).ec != std::errc {})
            return fail("bad Content-Length: {}", *length);
        // A long answer still counts as one piece: only streams are read piece by piece.
        auto data = TRY(read_exactly(size));
        // Also called for a length of 0, with an empty piece.
        on_piece(data, Clock::now());
        return response;
    }
    // Neither a length nor chunks: the body runs to the end of the connection.
    if (!m_buffer.empty()) {
        // read_head may have received the start of the body along with the head, and those bytes
        // have to go out first.
        on_piece(m_buffer, Clock::now());
        m_buffer.clear();
    }
    while (true) {
        char chunk[16384];
        auto received = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (received == 0)
            return response;
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return fail("recv: {}", os_error_text(errno));
        }
        on_piece(std::string_view(chunk, static_cast<std::size_t>(received)), Clock::now());
    }
}

Result<RawResponse> RawConnection::exchange(std::string_view request)
{
    TRY(send(request));
    return read_response();
}

}
