#include "shell/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_json.h"

namespace zolta::shell {

using Json = nlohmann::json;

namespace {

constexpr std::string_view LOCK_NAME = "instance.lock";
constexpr std::string_view SOCKET_NAME = "instance.sock";
constexpr std::size_t MAX_REQUEST_BYTES = InstanceChannel::MAX_REQUEST_BYTES;
constexpr auto PEER_TIMEOUT = std::chrono::seconds(3);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

// The socket's address. A data folder's path can be longer than a socket address holds; the socket is then
// reached through the folder opened here (the kernel follows /proc/self/fd/N to it).
struct SocketAddress {
    sockaddr_un address {};
    UniqueFd folder;

    sockaddr const* get() const { return reinterpret_cast<sockaddr const*>(&address); }
};

Result<SocketAddress> socket_address(std::filesystem::path const& path)
{
    SocketAddress socket;
    socket.address.sun_family = AF_UNIX;
    std::string text = path.native();
    if (text.size() >= sizeof(socket.address.sun_path)) {
        socket.folder = UniqueFd(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!socket.folder.is_open())
            return fail("Cannot open {}: {}", quoted_path(path.parent_path()), os_error_text(errno));
        text = fmt::format("/proc/self/fd/{}/{}", socket.folder.get(), path.filename().native());
    }
    std::memcpy(socket.address.sun_path, text.c_str(), text.size() + 1);
    return socket;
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
            if (newline > MAX_REQUEST_BYTES)
                return std::nullopt;
            line.resize(newline);
            return line;
        }
    }
    return std::nullopt;
}

// The folder holds the lock and the socket: it must be the user's own and closed to everyone else. Folders
// above it that are missing are created as any application folder is.
Result<void> ensure_own_private_folder(std::filesystem::path const& folder)
{
    if (folder.has_parent_path())
        TRY(make_directories(folder.parent_path()));
    TRY(ensure_private_directory(folder));
    struct stat status { };
    if (stat(folder.c_str(), &status) != 0)
        return fail("Cannot inspect {}: {}", quoted_path(folder), os_error_text(errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid())
        return fail("{} is not a folder of this user", quoted_path(folder));
    return {};
}

// What became of one attempt to hand a launch over: the running instance's reply, or nobody took it (no
// socket, nobody listening, or the connection ended before a reply: an instance starting or stopping).
using HandOver = std::optional<LaunchReply>;

Result<HandOver> try_hand_over(std::filesystem::path const& socket_path, std::string const& line,
    std::chrono::steady_clock::time_point give_up_at)
{
    auto address = TRY(socket_address(socket_path));
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return fail("Cannot create a socket: {}", os_error_text(errno));
    if (connect(fd.get(), address.get(), sizeof(address.address)) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED)
            return HandOver {};
        return fail("Cannot reach the running Zolta: {}", os_error_text(errno));
    }
    // The request can carry a sign-in callback with its token, and the reply the interface's secret: both go to
    // a process of this user only.
    if (!peer_is_same_user(fd.get()))
        return fail("The running Zolta belongs to another user");
    // An instance still starting answers once it is set up, so the wait may last as long as the patience.
    auto deadline = std::max(std::chrono::steady_clock::now() + PEER_TIMEOUT, give_up_at);
    if (!write_all(fd.get(), line + "\n", deadline))
        return HandOver {};
    auto answered = read_line(fd.get(), deadline);
    if (!answered) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("The running Zolta did not answer in time");
        return HandOver {};
    }
    auto reply = decode_launch_reply(*answered);
    if (!reply)
        return fail("The running Zolta answered something else: {}", reply.error());
    return HandOver { std::move(*reply) };
}

using Clock = std::chrono::steady_clock;

// How long the instance stops accepting when it cannot take a connection (out of descriptors or memory) and has
// no connection to drop for it. The waiting launches stay in the socket's queue meanwhile.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// The entries of a wait that come before the connections': the wake-up pipe and the listener.
constexpr std::size_t FIRST_CONNECTION_ENTRY = 2;
// At most this many connections are accepted in one turn, so that those already open are served between bursts
// of new ones.
constexpr std::size_t ACCEPTS_PER_TURN = InstanceChannel::MAX_CONNECTIONS;

// What became of a connection after a turn: it waits for more, or the instance is done with it (answered,
// refused, failed or ended by its peer) and closes it.
enum class Turn {
    Continue,
    Finished,
};

// The connections of later launches that the running instance serves side by side, in the order they came. Each
// is read until its request line is whole, then written its reply, then closed; none ever blocks the others.
class LaunchConnections {
public:
    LaunchConnections(InstanceChannel::Handler const& handler, std::string_view reply_line)
        : m_handler(handler)
        , m_reply_line(reply_line)
    {
    }

    void drop_overdue(Clock::time_point now)
    {
        std::erase_if(m_connections, [now](Connection const& connection) { return connection.deadline <= now; });
    }

    void add_poll_entries(std::vector<pollfd>& entries) const
    {
        for (auto const& connection : m_connections)
            entries.push_back({ connection.fd.get(), static_cast<short>(connection.unsent ? POLLOUT : POLLIN), 0 });
    }

    std::optional<Clock::time_point> next_deadline() const
    {
        std::optional<Clock::time_point> next;
        for (auto const& connection : m_connections) {
            if (!next || connection.deadline < *next)
                next = connection.deadline;
        }
        return next;
    }

    // Moves on every connection whose entry (in the order add_poll_entries gave them) is ready.
    void progress(std::span<pollfd const> entries)
    {
        for (std::size_t index = 0; index < m_connections.size() && index < entries.size(); ++index) {
            if (entries[index].revents != 0 && advance(m_connections[index]) == Turn::Finished)
                m_connections[index].fd.reset();
        }
        std::erase_if(m_connections, [](Connection const& connection) { return !connection.fd.is_open(); });
    }

    // Accepts the connections waiting on `listener`. False when one could not be taken for want of descriptors
    // or memory and no connection could be dropped to make room: accepting should pause then, as the listener
    // would otherwise stay ready and the wait would spin.
    bool accept_from(int listener)
    {
        for (std::size_t accepted = 0; accepted < ACCEPTS_PER_TURN; ++accepted) {
            UniqueFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection.is_open()) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return true;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    return drop_oldest_silent();
                return false;
            }
            if (!peer_is_same_user(connection.get())) {
                std::fprintf(stderr, "single instance: refused a launch from another user\n");
                continue;
            }
            if (m_connections.size() >= InstanceChannel::MAX_CONNECTIONS && !drop_oldest_silent())
                m_connections.erase(m_connections.begin());
            m_connections.push_back({ std::move(connection), Clock::now() + InstanceChannel::LINE_DEADLINE, {}, {} });
            // A launch writes its line as soon as it has connected, so the line is usually here already: the
            // launch is answered at once, before any later connection can push it out.
            if (advance(m_connections.back()) == Turn::Finished)
                m_connections.pop_back();
        }
        return true;
    }

private:
    struct Connection {
        UniqueFd fd;
        Clock::time_point deadline;
        std::string received;
        // The part of the reply still to be written, once the request has been taken.
        std::optional<std::string_view> unsent;
    };

    Turn advance(Connection& connection)
    {
        if (connection.unsent)
            return write_reply(connection);
        return read_request(connection);
    }

    // Reads what has arrived without waiting. Once the line is whole, the request is handed on and the reply
    // begins; a line longer than the instance takes, or text that is no request, ends the connection.
    Turn read_request(Connection& connection)
    {
        char buffer[4096];
        while (true) {
            // Never more is held than the longest line and its line feed.
            auto const room = MAX_REQUEST_BYTES + 1 - connection.received.size();
            ssize_t received = recv(connection.fd.get(), buffer, std::min(sizeof(buffer), room), 0);
            if (received < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Turn::Continue : Turn::Finished;
            }
            if (received == 0)
                return Turn::Finished;
            auto const searched = connection.received.size();
            connection.received.append(buffer, static_cast<std::size_t>(received));
            auto const newline = connection.received.find('\n', searched);
            if (newline == std::string::npos) {
                if (connection.received.size() > MAX_REQUEST_BYTES)
                    return Turn::Finished;
                continue;
            }
            connection.received.resize(newline);
            auto request = decode_launch_request(connection.received);
            if (!request) {
                std::fprintf(stderr, "single instance: %s\n", request.error().c_str());
                return Turn::Finished;
            }
            connection.received = std::string();
            if (m_handler)
                m_handler(std::move(*request));
            connection.unsent = m_reply_line;
            connection.deadline = Clock::now() + InstanceChannel::LINE_DEADLINE;
            return write_reply(connection);
        }
    }

    Turn write_reply(Connection& connection)
    {
        auto& unsent = *connection.unsent;
        while (!unsent.empty()) {
            ssize_t written = send(connection.fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Turn::Continue : Turn::Finished;
            }
            unsent.remove_prefix(static_cast<std::size_t>(written));
        }
        return Turn::Finished;
    }

    // Drops the oldest connection that has not sent its whole line; false when every connection has.
    bool drop_oldest_silent()
    {
        auto oldest = std::ranges::find_if(m_connections, [](Connection const& connection) { return !connection.unsent; });
        if (oldest == m_connections.end())
            return false;
        m_connections.erase(oldest);
        return true;
    }

    InstanceChannel::Handler const& m_handler;
    std::string_view m_reply_line;
    std::vector<Connection> m_connections;
};

}

std::string encode_launch_request(LaunchRequest const& request)
{
    return Json { { "links", request.links } }.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_launch_reply(LaunchReply const& reply)
{
    Json url = reply.interface_url ? Json(*reply.interface_url) : Json(nullptr);
    return Json { { "interfaceUrl", std::move(url) } }.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<LaunchReply> decode_launch_reply(std::string_view line)
{
    auto value = json::parse_json(line, json::DuplicateKeys::LastWins);
    if (!value || !value->is_object() || !value->contains("interfaceUrl"))
        return fail("A launch reply is {\"interfaceUrl\": ...}");
    auto const& url = (*value)["interfaceUrl"];
    if (url.is_null())
        return LaunchReply {};
    if (!url.is_string())
        return fail("A launch reply's interfaceUrl is a text or null");
    return LaunchReply { url.get<std::string>() };
}

Result<LaunchRequest> decode_launch_request(std::string_view line)
{
    auto value = json::parse_json(line, json::DuplicateKeys::LastWins);
    if (!value || !value->is_object() || !value->contains("links") || !(*value)["links"].is_array())
        return fail("A launch request is {\"links\": [...]}");
    LaunchRequest request;
    for (auto const& link : (*value)["links"]) {
        if (!link.is_string())
            return fail("A launch request's links are texts");
        request.links.push_back(link.get<std::string>());
    }
    return request;
}

Result<InstanceClaim> InstanceChannel::claim_or_hand_over(std::filesystem::path const& folder,
    LaunchRequest const& request, std::chrono::milliseconds patience)
{
    TRY(ensure_own_private_folder(folder));
    auto lock_path = folder / std::string(LOCK_NAME);
    auto socket_path = folder / std::string(SOCKET_NAME);
    auto give_up_at = std::chrono::steady_clock::now() + patience;
    auto const request_line = encode_launch_request(request);

    while (true) {
        // NOTE: The lock's descriptor is closed on exec, so that no program this instance starts (the worker
        // above all) keeps the folder locked after the instance has ended.
        UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0)
            return fail("Cannot open {}: {}", quoted_path(lock_path), os_error_text(errno));
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // The lock proves that no instance runs, so a socket left here belongs to one that crashed.
            unlink(socket_path.c_str());
            auto address = TRY(socket_address(socket_path));
            // Never blocking: the instance accepts every waiting connection in a turn until none is left.
            UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (listener.get() < 0)
                return fail("Cannot create a socket: {}", os_error_text(errno));
            if (bind(listener.get(), address.get(), sizeof(address.address)) != 0)
                return fail("Cannot listen on {}: {}", quoted_path(socket_path), os_error_text(errno));
            if (listen(listener.get(), static_cast<int>(MAX_CONNECTIONS)) != 0)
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
            return InstanceClaim { .channel = std::move(channel), .reply = {} };
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail("Cannot lock {}: {}", quoted_path(lock_path), os_error_text(errno));

        // The running instance would drop a request it cannot take, and this launch would wait for it in vain.
        if (request_line.size() > MAX_REQUEST_BYTES)
            return fail("The links given to this launch are too long to hand over to the Zolta that already runs "
                        "on the data folder {}: {} bytes, at most {}",
                quoted_path(folder), request_line.size(), MAX_REQUEST_BYTES);
        if (auto handed_over = TRY(try_hand_over(socket_path, request_line, give_up_at)))
            return InstanceClaim { .channel = nullptr, .reply = std::move(*handed_over) };
        // The instance holding the lock is starting or stopping: ask again shortly.
        if (std::chrono::steady_clock::now() >= give_up_at)
            return fail("Zolta already runs on the data folder {} but does not answer; a second one is not started "
                        "on the same folder",
                quoted_path(folder));
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

InstanceChannel::~InstanceChannel()
{
    close();
}

void InstanceChannel::start(Handler handler, LaunchReply reply)
{
    if (!m_listen_fd.is_open() || m_thread.joinable())
        return;
    m_handler = std::move(handler);
    m_reply_line = encode_launch_reply(reply) + "\n";
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void InstanceChannel::stop_answering()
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
}

void InstanceChannel::close()
{
    stop_answering();
    // The lock goes last: until then no other launch can take the socket's name over.
    m_lock_fd.reset();
}

void InstanceChannel::serve(std::stop_token const& stop)
{
    LaunchConnections connections(m_handler, m_reply_line);
    std::optional<Clock::time_point> accepting_again_at;
    std::vector<pollfd> entries;
    while (!stop.stop_requested()) {
        auto now = Clock::now();
        connections.drop_overdue(now);
        if (accepting_again_at && *accepting_again_at <= now)
            accepting_again_at.reset();

        entries.clear();
        entries.push_back({ m_wake_read.get(), POLLIN, 0 });
        // poll() passes over an entry with a negative descriptor: the listener rests while accepting is paused.
        entries.push_back({ accepting_again_at ? -1 : m_listen_fd.get(), POLLIN, 0 });
        connections.add_poll_entries(entries);
        auto wake_at = connections.next_deadline();
        if (accepting_again_at && (!wake_at || *accepting_again_at < *wake_at))
            wake_at = accepting_again_at;
        int timeout = -1;
        if (wake_at)
            timeout = static_cast<int>(std::max<long long>(0,
                std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count()));

        if (poll(entries.data(), entries.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "single instance: cannot wait for launches: %s\n", os_error_text(errno).c_str());
            return;
        }
        if (entries[0].revents != 0)
            return;
        connections.progress(std::span(entries).subspan(FIRST_CONNECTION_ENTRY));
        if ((entries[1].revents & POLLIN) != 0 && !connections.accept_from(m_listen_fd.get()))
            accepting_again_at = Clock::now() + ACCEPT_PAUSE;
    }
}

}
