#include "net/loop_connections.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace zolta::detail {

namespace {

using loop_tcp = boost::asio::ip::tcp;

// The idle connections one event loop keeps per address; more are closed once their call is done.
constexpr std::size_t MAX_IDLE_PER_ADDRESS = 4;

// An idle connection has nothing to read: a byte or the end of the stream means the peer has closed it (or
// broken the protocol), and a call sent there would fail.
bool is_quiet_connection(loop_tcp::socket& socket)
{
    char byte = 0;
    // Peeking leaves a byte in the stream, and the call never blocks. A result of 0 is the end of
    // the stream and 1 is unexpected data; only "would block" means open and silent.
    auto const peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}

std::optional<AsyncTarget> async_target_of(std::string_view url)
{
    constexpr std::string_view SCHEME = "http://";
    if (!url.starts_with(SCHEME))
        return std::nullopt;
    url.remove_prefix(SCHEME.size());
    auto const authority_end = url.find_first_of("/?#");
    std::string_view const authority = url.substr(0, authority_end);
    // Without a path the end is npos, and substr would throw on it, hence the separate case.
    std::string_view path = authority_end == std::string_view::npos ? std::string_view {} : url.substr(authority_end);
    path = path.substr(0, path.find('#'));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view host = authority;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080"
        // gives the host "::1" and the port text "8080".
        host = authority.substr(1, close - 1);
        auto const rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return std::nullopt;
        port_text = rest.empty() ? std::string_view {} : rest.substr(1);
    } else if (auto const colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    unsigned port = 80;
    if (!port_text.empty()) {
        port = 0;
        for (char digit : port_text) {
            // Testing the port before it grows bounds it at 65535 * 10 + 9, so a long run of
            // digits cannot overflow. A value such as 65536 gets through the loop and is refused
            // after it.
            if (digit < '0' || digit > '9' || port > 65535)
                return std::nullopt;
            port = port * 10 + static_cast<unsigned>(digit - '0');
        }
        if (port == 0 || port > 65535)
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    AsyncTarget target;
    target.host_name = std::string(host);
    target.port = static_cast<std::uint16_t>(port);
    boost::system::error_code error;
    auto address = host == "localhost" ? boost::asio::ip::make_address("127.0.0.1", error)
                                       : boost::asio::ip::make_address(target.host_name, error);
    // A host name fails to parse as an address, which is no error here: the address stays unset.
    if (!error)
        target.address = loop_tcp::endpoint(address, target.port);
    target.host = std::string(authority);
    target.path = path.empty() ? std::string("/") : std::string(path);
    if (!target.path.starts_with('/'))
        target.path.insert(0, "/");
    return target;
}

LoopConnections::LoopConnections(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context)
{
}

std::optional<loop_tcp::socket> LoopConnections::take(loop_tcp::endpoint const& address)
{
    std::lock_guard lock(m_mutex);
    while (true) {
        auto found = m_idle.find(address);
        if (found == m_idle.end())
            return std::nullopt;
        // The entry leaves the map before it is tested, so a connection that fails the test is
        // closed as the socket goes out of scope, and the loop tries the next one.
        auto socket = std::move(found->second);
        m_idle.erase(found);
        if (is_quiet_connection(socket))
            return socket;
    }
}

void LoopConnections::give(loop_tcp::endpoint const& address, loop_tcp::socket socket)
{
    std::lock_guard lock(m_mutex);
    // A socket that is not kept is closed when the parameter is destroyed.
    if (!m_shut_down && m_idle.count(address) < MAX_IDLE_PER_ADDRESS)
        m_idle.emplace(address, std::move(socket));
}

void LoopConnections::enlist(std::weak_ptr<CallOnLoop> call)
{
    std::lock_guard lock(m_mutex);
    // Finished calls are let go of now and then, so that the list stays near the number in progress.
    if (m_calls.size() >= m_prune_at) {
        std::erase_if(m_calls, [](auto const& entry) { return entry.expired(); });
        // The threshold follows the number still alive: with 5 left, the next sweep waits for 26
        // entries, so sweeps stay rare as the list grows.
        m_prune_at = 2 * m_calls.size() + 16;
    }
    m_calls.push_back(std::move(call));
}

void LoopConnections::shutdown()
{
    std::vector<std::weak_ptr<CallOnLoop>> calls;
    {
        std::lock_guard lock(m_mutex);
        m_shut_down = true;
        m_idle.clear();
        calls = std::move(m_calls);
    }
    // Outside the lock: the handlers a call lets go of may hold other calls.
    for (auto const& entry : calls) {
        // The strong reference keeps the call alive until abandon returns, even if the handlers
        // held the last other one.
        if (auto call = entry.lock())
            call->abandon();
    }
}

}
