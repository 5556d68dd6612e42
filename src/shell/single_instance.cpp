#include "shell/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "platform/app_context.h"
#include "platform/headless_ui.h"

namespace zolta::shell {

using Json = nlohmann::json;

namespace {

constexpr std::string_view LOCK_NAME = "instance.lock";
constexpr std::string_view SOCKET_NAME = "instance.sock";
constexpr std::string_view ACK = "ok\n";
// A request is a handful of links; anything longer is not from a launch of this application.
constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;
constexpr auto PEER_TIMEOUT = std::chrono::seconds(3);
constexpr auto HAND_OVER_PATIENCE = std::chrono::seconds(5);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

Result<sockaddr_un> socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const& text = path.native();
    if (text.size() >= sizeof(address.sun_path))
        return fail("The single-instance socket path {} is too long", quoted_path(path));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool peer_is_same_user(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry { fd, events, 0 };
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads one line (without its "\n"); nothing on a timeout, an error, an over-long line or an early end.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    char buffer[4096];
    while (line.size() <= MAX_REQUEST_BYTES) {
        if (!wait_for(fd, POLLIN, deadline))
            return std::nullopt;
        ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return std::nullopt;
        }
        if (received == 0)
            return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(received));
        if (auto newline = line.find('\n'); newline != std::string::npos) {
            line.resize(newline);
            return line;
        }
    }
    return std::nullopt;
}

Result<void> ensure_own_private_folder(std::filesystem::path const& folder)
{
    TRY(ensure_private_directory(folder));
    struct stat status { };
    if (lstat(folder.c_str(), &status) != 0)
        return fail("Cannot inspect {}: {}", quoted_path(folder), os_error_text(errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid())
        return fail("{} is not a folder of this user", quoted_path(folder));
    return {};
}

enum class HandOver { Delivered, NobodyListening };

Result<HandOver> try_hand_over(std::filesystem::path const& socket_path, LaunchRequest const& request)
{
    auto address = TRY(socket_address(socket_path));
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return fail("Cannot create a socket: {}", os_error_text(errno));
    if (connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED)
            return HandOver::NobodyListening;
        return fail("Cannot reach the running Zolta: {}", os_error_text(errno));
    }
    // The request can carry a sign-in callback with its token: it goes to a process of this user only.
    if (!peer_is_same_user(fd.get()))
        return fail("The running Zolta belongs to another user");
    auto deadline = std::chrono::steady_clock::now() + PEER_TIMEOUT;
    if (!write_all(fd.get(), encode_launch_request(request) + "\n", deadline))
        return fail("Cannot hand the launch over to the running Zolta");
    auto ack = read_line(fd.get(), deadline);
    if (!ack || *ack + "\n" != ACK)
        return fail("The running Zolta did not confirm the launch");
    return HandOver::Delivered;
}

}

std::string encode_launch_request(LaunchRequest const& request)
{
    return Json { { "links", request.links } }.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<LaunchRequest> decode_launch_request(std::string_view line)
{
    auto value = Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("links") || !value["links"].is_array())
        return fail("A launch request is {\"links\": [...]}");
    LaunchRequest request;
    for (auto const& link : value["links"]) {
        if (!link.is_string())
            return fail("A launch request's links are texts");
        request.links.push_back(link.get<std::string>());
    }
    return request;
}

Result<std::filesystem::path> single_instance_folder()
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::filesystem::path(runtime) / std::string(platform::app::IDENTIFIER);
    return platform::application_data_dir();
}

Result<std::unique_ptr<InstanceChannel>> InstanceChannel::claim_or_hand_over(std::filesystem::path const& folder,
    LaunchRequest const& request)
{
    TRY(ensure_own_private_folder(folder));
    auto lock_path = folder / std::string(LOCK_NAME);
    auto socket_path = folder / std::string(SOCKET_NAME);
    auto address = TRY(socket_address(socket_path));
    auto give_up_at = std::chrono::steady_clock::now() + HAND_OVER_PATIENCE;

    while (true) {
        UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0)
            return fail("Cannot open {}: {}", quoted_path(lock_path), os_error_text(errno));
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // The lock proves that no instance runs, so a socket left here belongs to one that crashed.
            unlink(socket_path.c_str());
            UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.get() < 0)
                return fail("Cannot create a socket: {}", os_error_text(errno));
            if (bind(listener.get(), reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0)
                return fail("Cannot listen on {}: {}", quoted_path(socket_path), os_error_text(errno));
            if (listen(listener.get(), 8) != 0)
                return fail("Cannot listen on {}: {}", quoted_path(socket_path), os_error_text(errno));
            int wake[2];
            if (pipe2(wake, O_CLOEXEC) != 0)
                return fail("Cannot create a pipe: {}", os_error_text(errno));

            auto channel = std::unique_ptr<InstanceChannel>(new InstanceChannel());
            channel->m_socket_path = socket_path;
            channel->m_lock_fd = std::move(lock);
            channel->m_listen_fd = std::move(listener);
            channel->m_wake_read = UniqueFd(wake[0]);
            channel->m_wake_write = UniqueFd(wake[1]);
            return channel;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail("Cannot lock {}: {}", quoted_path(lock_path), os_error_text(errno));

        if (TRY(try_hand_over(socket_path, request)) == HandOver::Delivered)
            return std::unique_ptr<InstanceChannel> {};
        // The instance holding the lock is starting or stopping: ask again shortly.
        if (std::chrono::steady_clock::now() >= give_up_at)
            return fail("Another Zolta is running but does not answer");
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

InstanceChannel::~InstanceChannel()
{
    close();
}

void InstanceChannel::start(Handler handler)
{
    if (!m_listen_fd.is_open() || m_thread.joinable())
        return;
    m_handler = std::move(handler);
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void InstanceChannel::close()
{
    if (m_thread.joinable()) {
        m_thread.request_stop();
        char wake = 1;
        (void)!write(m_wake_write.get(), &wake, 1);
        m_thread.join();
    }
    if (m_listen_fd.is_open()) {
        // Still holding the lock, so the socket is ours to remove.
        unlink(m_socket_path.c_str());
        m_listen_fd.reset();
    }
    m_wake_read.reset();
    m_wake_write.reset();
    // The lock goes last: until then no other launch can take the socket's name over.
    m_lock_fd.reset();
}

void InstanceChannel::serve(std::stop_token const& stop)
{
    while (!stop.stop_requested()) {
        pollfd entries[2] { { m_listen_fd.get(), POLLIN, 0 }, { m_wake_read.get(), POLLIN, 0 } };
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "single instance: cannot wait for launches: %s\n", os_error_text(errno).c_str());
            return;
        }
        if (entries[1].revents != 0)
            return;
        if ((entries[0].revents & POLLIN) == 0)
            continue;
        UniqueFd connection(accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0)
            continue;
        answer_one(connection.get());
    }
}

void InstanceChannel::answer_one(int connection)
{
    if (!peer_is_same_user(connection)) {
        std::fprintf(stderr, "single instance: refused a launch from another user\n");
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + PEER_TIMEOUT;
    auto line = read_line(connection, deadline);
    if (!line)
        return;
    auto request = decode_launch_request(*line);
    if (!request) {
        std::fprintf(stderr, "single instance: %s\n", request.error().c_str());
        return;
    }
    if (m_handler)
        m_handler(std::move(*request));
    (void)write_all(connection, ACK, deadline);
}

}
