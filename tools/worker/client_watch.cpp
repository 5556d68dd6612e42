#include "client_watch.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace standin {

namespace {

int port_of(sockaddr_storage const& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in const&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 const&>(address).sin6_port);
    return -1;
}

// The port of one end of a socket; -1 for anything that is not a connected internet socket.
int socket_port(int socket, bool peer)
{
    sockaddr_storage address {};
    socklen_t length = sizeof(address);
    int const result = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return result == 0 ? port_of(address) : -1;
}

}

ClientWatch::ClientWatch(httplib::Request const& request)
{
    // The server names the peer as it reads the request; a connection reset by then has none to name.
    if (request.local_port <= 0)
        return;
    if (request.remote_port <= 0) {
        m_found = Found::NoPeer;
        return;
    }
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/self/fd", error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        char* end = nullptr;
        std::string const name = entries->path().filename().string();
        long const descriptor = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0')
            continue;
        int const socket = static_cast<int>(descriptor);
        if (socket_port(socket, true) == request.remote_port && socket_port(socket, false) == request.local_port) {
            m_found = Found::Socket;
            m_socket = socket;
            return;
        }
    }
    if (!error)
        m_found = Found::NoPeer;
}

bool ClientWatch::client_gone() const
{
    if (m_found != Found::Socket)
        return m_found == Found::NoPeer;
    pollfd watched { .fd = m_socket, .events = POLLIN | POLLRDHUP, .revents = 0 };
    if (::poll(&watched, 1, 0) <= 0)
        return false;
    if (watched.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    // Bytes to read are a next request sent ahead, not a client that left; a read of nothing is the end.
    char byte = 0;
    ssize_t const peeked = ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}
