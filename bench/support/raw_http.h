#pragma once

// A small HTTP/1.1 client written on plain sockets for the benchmark programs: one keep-alive connection to a
// loopback port with TCP_NODELAY, requests written by hand and answers read by hand (a length, chunks, or the
// end of the connection). The figures then measure the servers, not a client library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zolta::bench {

using Clock = std::chrono::steady_clock;

struct RawResponse {
    int status { 0 };
    // The header block as received, without the status line.
    std::string headers;
    std::string body;

    // The value of the first header with this name (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// The text of one request to 127.0.0.1:`port`, with Host, Connection: keep-alive and, for a body,
// Content-Length and Content-Type (JSON).
std::string http_request(std::string_view method, std::string_view path, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> const& headers = {}, std::string_view body = {});

class RawConnection {
public:
    static Result<RawConnection> open(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(RawConnection const&) = delete;
    RawConnection& operator=(RawConnection const&) = delete;
    ~RawConnection();

    Result<void> send(std::string_view bytes);

    // Reads one whole answer.
    Result<RawResponse> read_response();

    // Reads one answer whose body arrives in pieces, handing each piece (chunk framing removed) to `on_piece`
    // with the time it arrived. Answers the status and headers; the body is left empty.
    Result<RawResponse> read_streamed(std::function<void(std::string_view piece, Clock::time_point arrived)> const& on_piece);

    // One request and its answer.
    Result<RawResponse> exchange(std::string_view request);

    // Ends the sending side, as a browser that closes its tab does (the other side reads the end of its input).
    void close_sending();
    // Leaves abruptly, as a client that is killed does: the connection is reset.
    void reset();

private:
    explicit RawConnection(int fd)
        : m_fd(fd)
    {
    }

    Result<void> fill();
    Result<RawResponse> read_head();
    Result<std::string> read_exactly(std::size_t count);
    Result<std::string> read_line();

    int m_fd { -1 };
    std::string m_buffer;
};

}
