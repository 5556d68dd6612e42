#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

// One line of JSON: {"links": [...]}.
std::string encode_launch_request(LaunchRequest const& request);
Result<LaunchRequest> decode_launch_request(std::string_view line);

// Where the channel lives: $XDG_RUNTIME_DIR/com.quorvex.app when that variable names an absolute folder, else
// the application data folder.
Result<std::filesystem::path> single_instance_folder();

// One running instance per user. The running instance holds an exclusive lock on "instance.lock" in a private
// folder for its whole life and listens on the Unix socket "instance.sock" beside it; a later launch finds the
// lock taken and hands its request over through the socket. Both ends check the other's credentials: only a
// process of the same user is listened to or told anything.
class InstanceChannel {
public:
    using Handler = std::function<void(LaunchRequest)>;

    // Becomes the running instance and answers the channel, or hands `request` over to the instance already
    // running and answers nullptr. A running instance that is still starting or just stopping gets a few
    // seconds to answer.
    static Result<std::unique_ptr<InstanceChannel>> claim_or_hand_over(std::filesystem::path const& folder,
        LaunchRequest const& request);

    ~InstanceChannel();
    InstanceChannel(InstanceChannel const&) = delete;
    InstanceChannel& operator=(InstanceChannel const&) = delete;

    // Starts answering later launches; `handler` runs on the channel's thread, one request at a time, and
    // should hand the request on rather than act on it there.
    void start(Handler handler);

    // Stops answering, removes the socket and gives the lock up. Later launches then start a new instance.
    void close();

    std::filesystem::path const& socket_path() const { return m_socket_path; }

private:
    InstanceChannel() = default;
    void serve(std::stop_token const& stop);
    void answer_one(int connection);

    std::filesystem::path m_socket_path;
    UniqueFd m_lock_fd;
    UniqueFd m_listen_fd;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    Handler m_handler;
    std::jthread m_thread;
};

}
