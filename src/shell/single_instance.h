#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace zolta::shell {

// What a later launch asks of the running instance: route these links, or, with none, show the window (as
// a click on the dock icon would).
struct LaunchRequest {
    std::vector<std::string> links;
};

// What the running instance answers once it has taken a request over.
struct LaunchReply {
    // The address of its interface, when it serves one over the browser transport: the later launch prints it
    // as the running instance printed it. It carries the interface's secret.
    std::optional<std::string> interface_url;
};

// One line of JSON each: {"links": [...]} and {"interfaceUrl": "..." or null}.
std::string encode_launch_request(LaunchRequest const& request);
Result<LaunchRequest> decode_launch_request(std::string_view line);
std::string encode_launch_reply(LaunchReply const& reply);
Result<LaunchReply> decode_launch_reply(std::string_view line);

class InstanceChannel;

// The outcome of a launch's claim on a data folder.
struct InstanceClaim {
    // This launch is the running instance: it answers later launches through the channel.
    std::unique_ptr<InstanceChannel> channel;
    // Otherwise the instance already running took the launch's request over and answered this.
    LaunchReply reply;
};

// One running instance per data folder. The running instance holds an exclusive lock on "instance.lock" in the
// folder (private to the user) for its whole life and listens on the Unix socket "instance.sock" beside it; a
// later launch finds the lock taken and hands its request over through the socket. The lock, never the socket,
// says whether an instance runs: a socket a crashed instance left behind is replaced. Both ends check the other's
// credentials: only a process of the same user is listened to or told anything. The running instance serves its
// connections side by side on one thread; each has a short time to send its line and take the reply, and
// connections that hold on without a line are dropped for newer ones, so that no number of them keeps a launch
// waiting.
class InstanceChannel {
public:
    using Handler = std::function<void(LaunchRequest)>;

    // How long a later launch waits for an instance that holds the lock but does not answer yet: one still
    // starting, or one finishing its exit (which takes at most 3 s).
    static constexpr std::chrono::milliseconds HAND_OVER_PATIENCE { 10'000 };

    // The longest request line (its JSON, without the line feed) that the running instance takes. A request
    // is a handful of links; a longer one is refused by the launch that would send it.
    static constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;

    // How long a connection has to send its request line, and then again to take the reply. A launch sends its
    // line as soon as it connects.
    static constexpr std::chrono::milliseconds LINE_DEADLINE { 2'000 };

    // The connections served at once. When one more comes, the oldest that has not sent its whole line yet is
    // dropped: a launch sends its line at once, so only connections that hold on without one are ever dropped.
    static constexpr std::size_t MAX_CONNECTIONS = 64;

    // Becomes the running instance, or hands `request` over to the instance already running and answers its
    // reply. An instance that is still starting or just stopping gets `patience` to answer; one that holds the
    // lock and does not answer by then is an error. A request longer than the instance takes is an error at
    // once, without asking it.
    static Result<InstanceClaim> claim_or_hand_over(std::filesystem::path const& folder, LaunchRequest const& request,
        std::chrono::milliseconds patience = HAND_OVER_PATIENCE);

    ~InstanceChannel();
    InstanceChannel(InstanceChannel const&) = delete;
    InstanceChannel& operator=(InstanceChannel const&) = delete;

    // Starts answering later launches with `reply`; `handler` runs on the channel's thread, one request at a
    // time, before the reply goes out, and should hand the request on rather than act on it there: the channel
    // serves every other connection on the same thread. Launches that came before wait in the socket's queue
    // until then.
    void start(Handler handler, LaunchReply reply = {});

    // Stops answering and removes the socket, but keeps the lock: later launches wait, and then start a new
    // instance once this one has ended (the lock goes with the process, or with close()).
    void stop_answering();

    // Stops answering and gives the lock up. Later launches then start a new instance.
    void close();

    std::filesystem::path const& socket_path() const { return m_socket_path; }

private:
    InstanceChannel() = default;
    void serve(std::stop_token const& stop);

    std::filesystem::path m_socket_path;
    UniqueFd m_lock_fd;
    UniqueFd m_listen_fd;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    Handler m_handler;
    std::string m_reply_line;
    std::jthread m_thread;
};

}
