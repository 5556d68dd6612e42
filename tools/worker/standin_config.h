#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "core/result.h"

namespace standin {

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
};

// Reads the QUORVEX_* variables. Fails only on a port that is not a number from 0 to 65535.
zolta::Result<StandinConfig> read_standin_config();

}
