#include "rest_api/rest_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/route_table.h"

namespace zolta::rest_api {

namespace {

bool is_ipv6_literal(std::string_view ip)
{
    in6_addr address {};
    return ::inet_pton(AF_INET6, std::string(ip).c_str(), &address) == 1;
}

// The system's reason for refusing the address, found by trying the same bind the server tried. Answers
// `fallback` when the second attempt does not fail (the address came free in between).
std::string bind_failure_reason(std::string const& ip, std::uint16_t port, std::string fallback)
{
    bool const v6 = is_ipv6_literal(ip);
    int const socket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return os_error_text(errno);
    int const reuse = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    int result = 0;
    if (v6) {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr);
        result = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
        result = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    int const error = errno;
    ::close(socket);
    return result == 0 ? std::move(fallback) : os_error_text(error);
}

// Removes `signal` from the shutdown slot when it is still the one there, so that a task never clears the
// signal of a newer server. Answers whether the status is still this task's to clear: true when the slot held
// its signal or is empty (a stop took the signal), false when a newer server has registered since.
bool clear_own_signal(RestApiState& api, std::shared_ptr<ServerSignal> const& signal)
{
    auto slot = api.server_shutdown().lock();
    if (!slot)
        return false;
    if (**slot == signal) {
        (*slot)->reset();
        return true;
    }
    return **slot == nullptr;
}

}

std::string listen_ip_for(std::string_view host)
{
    std::string const text(host);
    in_addr v4 {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return text;
    if (is_ipv6_literal(text))
        return text;
    return "127.0.0.1";
}

std::string socket_address_text(std::string_view ip, std::uint16_t port)
{
    if (is_ipv6_literal(ip))
        return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

void start_rest_api_server(RestContext context, std::stop_token stop)
{
    auto& api = *context.api;

    // The signal is registered before the bind, as a placeholder, so that a second start issued meanwhile
    // sees a server on its way and does nothing, and a stop issued meanwhile reaches this task.
    auto signal = std::make_shared<ServerSignal>();
    bool registered = false;
    if (auto slot = api.server_shutdown().lock()) {
        if (**slot)
            return;
        **slot = signal;
        registered = true;
    }

    std::string const ip = listen_ip_for(api.host());
    auto router = build_rest_api_router(std::make_shared<RestContext>(context));
    // A listener that dies after the bind wakes this task like a stop does, with its reason.
    auto failure = std::make_shared<Guarded<std::optional<std::string>>>("REST listener failure");
    net::HttpServerOptions options;
    options.host = ip;
    options.port = api.port();
    options.max_body_bytes = SERVER_BODY_CEILING;
    // The REST server and the browser transport share the process's descriptors.
    options.max_connections = net::connection_budget(SERVERS_IN_PROCESS);
    options.drain_deadline = REST_DRAIN_DEADLINE;
    // A large answer that a client reads slowly waits on disk, beside the bodies that arrive there.
    options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool { .folder = incoming_bodies_dir(*context.state) };
    // The API key counts as sent: a key followed by white space is another key.
    options.verbatim_headers = { "x-api-key", "authorization" };
    options.on_listener_failed = [failure, signal](std::string const& reason) {
        (void)failure->set(reason);
        signal->notify.notify();
    };
    auto server = net::HttpServer::start(options, std::move(router.router), std::move(router.guard));
    if (!server) {
        if (registered)
            clear_own_signal(api, signal);
        api.mark_server_error(fmt::format("Failed to bind REST API on {}: {}", socket_address_text(ip, api.port()),
            bind_failure_reason(ip, api.port(), server.error())));
        return;
    }

    // A stop that came during the bind already took the signal: this server never counts as serving.
    bool const still_wanted = !registered || [&] {
        auto slot = api.server_shutdown().lock();
        return slot && **slot == signal;
    }();
    bool application_stops = stop.stop_requested();
    if (still_wanted) {
        api.set_listening_port((*server)->port());
        api.mark_server_running();
        application_stops = !signal->notify.wait(stop);
    }
    auto const failed = failure->snapshot().value_or(std::nullopt);
    // Switching the API off lets the requests and streams in progress finish (streams up to the drain
    // deadline); quitting, or a dead listener, ends them.
    (*server)->stop(application_stops || failed ? net::HttpStopMode::Abort : net::HttpStopMode::Drain);

    // Only this server's own state is cleared: a newer server may have registered after a stop.
    bool const was_current = registered ? clear_own_signal(api, signal) : true;
    if (failed) {
        std::string message = fmt::format("REST API server stopped: {}", *failed);
        std::fprintf(stderr, "%s\n", message.c_str());
        if (was_current)
            api.mark_server_error(std::move(message));
    }
    if (was_current && still_wanted) {
        api.set_listening_port(std::nullopt);
        api.set_running(false);
    }
}

void stop_rest_api_server(RestApiState& api)
{
    std::shared_ptr<ServerSignal> signal;
    if (auto slot = api.server_shutdown().lock())
        signal = std::exchange(**slot, nullptr);
    if (signal)
        signal->notify.notify();
    api.set_running(false);
}

}
