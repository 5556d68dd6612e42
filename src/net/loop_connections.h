#pragma once

// What the asynchronous HTTP client (async_http_client.h) keeps per event loop: the idle kept-alive connections
// by address, and the calls in progress, which the loop's end takes down. Internal to the client.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zolta::detail {

// Where an "http://" address points, and what the request line and Host header carry.
struct AsyncTarget {
    // Known at once for an IP address or "localhost"; a host name is resolved first.
    std::optional<boost::asio::ip::tcp::endpoint> address;
    std::string host_name;
    std::uint16_t port { 80 };
    std::string host;
    std::string path;
};

// The target of an "http://" address; nothing for any other address, or one that is malformed.
std::optional<AsyncTarget> async_target_of(std::string_view url);

// A call in progress on a loop.
class CallOnLoop {
public:
    virtual ~CallOnLoop() = default;
    // Called once the loop has stopped for good: closes the connection and lets the handlers go unrun (they may
    // hold the very objects that hold the call).
    virtual void abandon() = 0;
};

// The connections and calls of one execution context. A context run by one thread (each of the server's loops)
// never shares a connection with another thread; the lock only guards a context that several threads run.
class LoopConnections final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit LoopConnections(boost::asio::execution_context& context);

    // An idle connection to `address` that the peer has not closed, if one is kept.
    std::optional<boost::asio::ip::tcp::socket> take(boost::asio::ip::tcp::endpoint const& address);
    // Keeps a connection whose reply was read to its end, unless enough to that address are kept already.
    void give(boost::asio::ip::tcp::endpoint const& address, boost::asio::ip::tcp::socket socket);

    // Notes a call that has begun, for the loop's end.
    void enlist(std::weak_ptr<CallOnLoop> call);

private:
    void shutdown() override;

    std::mutex m_mutex;
    std::multimap<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::socket> m_idle;
    std::vector<std::weak_ptr<CallOnLoop>> m_calls;
    std::size_t m_prune_at { 16 };
    bool m_shut_down { false };
};

}
