#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/result.h"

namespace standin {

// How GET /worker-status answers, chosen by QUORVEX_STANDIN_STATUS (or for a while by POST
// /__standin/status-mode), so that tests can play a worker that never becomes healthy, never answers, or is
// busy and answers late or in a way that cannot be read.
enum class StatusMode {
    Normal,        // "" or unset: 200 with the instance the stand-in was given
    WrongInstance, // "wrong-instance": 200 with another instance
    NoInstance,    // "no-instance": 200 without the "instance" member
    NoContent,     // "no-content": 204 with an empty body
    Unavailable,   // "unavailable": 503
    Hang,          // "hang": accepts the request and answers only once the mode changes (a switched mode's time
                   // runs out), else never (until the stand-in shuts down)
    Slow,          // "slow": answers as "" does, one second late (a worker busy on a loaded machine)
    CutBody,       // "cut-body": 200 announcing the usual answer, of which only the first half comes before the
                   // connection drops
};

// The mode of that name, as QUORVEX_STANDIN_STATUS spells it; nothing for an unknown name.
std::optional<StatusMode> status_mode_named(std::string_view name);

// How the stand-in was started, recorded before it opens anything, for GET /__standin/launch.
struct LaunchInfo {
    std::string working_folder;
    std::vector<std::string> arguments;
    // The variables whose names begin with QUORVEX_, ZIZEZURARODO_ or ZOLTA_.
    std::map<std::string, std::string> environment;
    // The descriptors open when the program began.
    std::vector<int> open_descriptors;
};

// What the application hands the worker through its environment when it starts it.
struct StandinConfig {
    std::string host { "127.0.0.1" };
    // 0 lets the system choose a free port; the port taken is printed on the ready line.
    std::uint16_t port { 3838 };
    std::string token;
    std::string instance;
    std::string version;
    std::filesystem::path media_dir;
    std::filesystem::path flows_dir;
    std::filesystem::path settings_path;
    std::optional<pid_t> parent_pid;
    StatusMode status_mode { StatusMode::Normal };
    // How long a write waits for a client that reads nothing before the stand-in gives the client up
    // (QUORVEX_STANDIN_WRITE_WAIT_MS). A worker writes on as long as its client keeps the connection, so the
    // default is as long as any test may run; a test that needs a peer that gives a stalled reader up sets it.
    std::chrono::milliseconds write_wait { std::chrono::minutes(10) };
    LaunchInfo launch;
};

// Reads the QUORVEX_* variables and records the launch. Fails only on a port that is not a number from 0 to
// 65535 and on an unknown status mode. Called first thing in main(), before anything opens a descriptor.
zolta::Result<StandinConfig> read_standin_config(int argc, char** argv);

}
