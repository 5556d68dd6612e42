#include "state/worker_port.h"

#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "state/unsigned_decimal.h"

namespace zolta::state {

namespace {

struct AddressList {
    addrinfo* head { nullptr };
    AddressList() = default;
    AddressList(AddressList const&) = delete;
    AddressList& operator=(AddressList const&) = delete;
    ~AddressList()
    {
        if (head)
            ::freeaddrinfo(head);
    }
};

// Opens a listener on each address of (host, port) in turn and runs `use` on the first that opens. The listener
// is closed again when this returns.
template<typename Use>
bool with_listener(std::string const& host, std::uint16_t port, Use&& use)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    AddressList addresses;
    std::string service = fmt::format("{}", port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.head) != 0)
        return false;
    for (addrinfo* address = addresses.head; address; address = address->ai_next) {
        UniqueFd listener(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (listener.get() < 0)
            continue;
        // Ports left in TIME_WAIT by an earlier worker still count as free, as they would for the worker itself.
        int on = 1;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener.get(), address->ai_addr, address->ai_addrlen) != 0)
            continue;
        if (::listen(listener.get(), 1) != 0)
            continue;
        use(listener.get());
        return true;
    }
    return false;
}

}

std::optional<std::uint16_t> parse_worker_port(std::string_view text)
{
    auto value = parse_unsigned_decimal(text, UINT16_MAX);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::uint16_t pick_worker_port(std::string const& host, std::uint16_t preferred)
{
    if (with_listener(host, preferred, [](int) {}))
        return preferred;
    std::uint16_t chosen = preferred;
    with_listener(host, 0, [&](int listener) {
        sockaddr_storage local {};
        socklen_t length = sizeof local;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        if (local.ss_family == AF_INET)
            chosen = ntohs(reinterpret_cast<sockaddr_in const*>(&local)->sin_port);
        else if (local.ss_family == AF_INET6)
            chosen = ntohs(reinterpret_cast<sockaddr_in6 const*>(&local)->sin6_port);
    });
    return chosen;
}

}
