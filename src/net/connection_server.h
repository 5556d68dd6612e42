#pragma once

// cpp-httplib's server with its connections served our way. The library serves each connection on one thread of
// a fixed pool for the connection's whole life, idle keep-alive time included, so a few long requests or a few
// idle clients starve every other request; and its keep-alive wait ignores a stop for up to the idle timeout.
// Here every open connection has a thread of its own, taken when the connection is accepted; a thread whose
// connection closed serves the next one that comes within a few seconds and ends otherwise, so threads exist
// only while connections do or just did. The keep-alive wait also watches a stop signal, so idle connections
// end at once when the server stops.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>

#include <httplib.h>

#include "core/unique_fd.h"

namespace zolta::net {

struct ConnectionLimits {
    // How long a kept-alive connection may wait for its next request.
    std::chrono::seconds keep_alive_idle { 5 };
    // How many requests one connection may carry before the server closes it.
    std::size_t keep_alive_requests { 1000 };
    // Connections served at once; a new one waits in the listen queue while this many are open.
    std::size_t max_connections { 1024 };
};

enum class StopMode {
    // Requests in progress finish and are answered; idle connections close at once.
    Drain,
    // Every connection is shut down at once, so that reads and writes in progress fail instead of waiting.
    Abort,
};

class ConnectionServer final : public httplib::Server {
public:
    explicit ConnectionServer(ConnectionLimits limits);
    ~ConnectionServer() override;

    ConnectionServer(ConnectionServer const&) = delete;
    ConnectionServer& operator=(ConnectionServer const&) = delete;

    // Ends every keep-alive wait and lets no further request start; with StopMode::Abort also shuts every open
    // connection down. The caller then stops the accept loop (httplib::Server::stop), which returns once the
    // last connection thread has ended.
    void begin_stop(StopMode mode);

    // The system's reason the accept loop last ended, when it ended by itself ("" when it was stopped).
    std::string accept_failure() const;

    // Called while a request is being handled on a connection of this server: the connection closes once the
    // answer is written. For an answer given before the request's body was read (the body would otherwise be
    // read as the next request).
    static void close_after_this_answer();

private:
    class ConnectionThreads;
    struct Connection {
        int fd { -1 };
    };

    bool process_and_close_socket(socket_t sock) override;
    // Waits until the connection has a request to read: false on the idle timeout, a stop, or a socket error.
    bool wait_for_request(int fd) const;

    ConnectionLimits m_limits;
    UniqueFd m_stop_event;

    mutable std::mutex m_mutex;
    bool m_stopping { false };
    std::list<Connection*> m_connections;
    int m_accept_errno { 0 };
};

}
