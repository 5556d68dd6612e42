#include "standin_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <dirent.h>
#include <unistd.h>

extern char** environ;

namespace standin {

namespace {

std::optional<std::string> environment_value(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Gives a number only when the whole text is one that fits the type. "3838" parses, "38x" leaves
// `end` short of the text's end, and "65536" is out of range for the 16-bit port. from_chars takes
// no leading space or plus sign, and a minus only for signed types.
template<typename Integer>
std::optional<Integer> parse_decimal(std::string_view text)
{
    Integer value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

struct NamedStatusMode {
    std::string_view name;
    StatusMode mode;
};

// The empty name is what makes an unset QUORVEX_STANDIN_STATUS mean Normal, as read_standin_config
// looks up "" in that case.
constexpr std::array STATUS_MODES = {
    NamedStatusMode { "", StatusMode::Normal },
    NamedStatusMode { "wrong-instance", StatusMode::WrongInstance },
    NamedStatusMode { "no-instance", StatusMode::NoInstance },
    NamedStatusMode { "no-content", StatusMode::NoContent },
    NamedStatusMode { "unavailable", StatusMode::Unavailable },
    NamedStatusMode { "hang", StatusMode::Hang },
    NamedStatusMode { "slow", StatusMode::Slow },
    NamedStatusMode { "cut-body", StatusMode::CutBody },
};

}

std::optional<StatusMode> status_mode_named(std::string_view name)
{
    auto const found = std::ranges::find(STATUS_MODES, name, &NamedStatusMode::name);
    if (found == STATUS_MODES.end())
        return std::nullopt;
    return found->mode;
}

namespace {

std::vector<int> open_descriptors()
{
    std::vector<int> descriptors;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing)
        return descriptors;
    int const own = ::dirfd(listing);
    while (dirent* entry = ::readdir(listing)) {
        // The "." and ".." entries fail to parse and drop out here; the descriptor that reads this
        // very folder is left out because it closes again below.
        if (auto number = parse_decimal<int>(entry->d_name); number && *number != own)
            descriptors.push_back(*number);
    }
    ::closedir(listing);
    std::ranges::sort(descriptors);
    return descriptors;
}

LaunchInfo record_launch(int argc, char** argv)
{
    LaunchInfo launch;
    launch.open_descriptors = open_descriptors();
    if (char* folder = ::getcwd(nullptr, 0)) {
        launch.working_folder = folder;
        std::free(folder);
    }
    for (int index = 0; index < argc; ++index)
        launch.arguments.emplace_back(argv[index]);
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // The first equals sign ends the name, so a value may hold more of them: "ZOLTA_A=b=c"
        // gives "ZOLTA_A" and "b=c".
        auto const equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto const name = text.substr(0, equals);
        if (name.starts_with("QUORVEX_") || name.starts_with("ZIZEZURARODO_") || name.starts_with("ZOLTA_"))
            launch.environment.emplace(std::string(name), std::string(text.substr(equals + 1)));
    }
    return launch;
}

}

zolta::Result<StandinConfig> read_standin_config(int argc, char** argv)
{
    StandinConfig config;
    config.launch = record_launch(argc, argv);
    if (auto host = environment_value("QUORVEX_WORKER_HOST"); host && !host->empty())
        config.host = *host;
    // A port set to an empty string is an error, unlike an empty host, which keeps the default.
    if (auto port_text = environment_value("QUORVEX_WORKER_PORT")) {
        auto port = parse_decimal<std::uint16_t>(*port_text);
        if (!port)
            return zolta::fail("QUORVEX_WORKER_PORT is not a port number: {}", *port_text);
        config.port = *port;
    }
    config.token = environment_value("QUORVEX_WORKER_TOKEN").value_or("");
    config.instance = environment_value("QUORVEX_WORKER_INSTANCE").value_or("");
    config.version = environment_value("QUORVEX_SENTRY_RELEASE").value_or("");
    if (config.version.empty())
        config.version = "0.0.0-standin";
    config.media_dir = environment_value("QUORVEX_MEDIA_DIR").value_or("");
    config.flows_dir = environment_value("QUORVEX_FLOWS_DIR").value_or("");
    config.settings_path = environment_value("QUORVEX_SETTINGS_PATH").value_or("");
    if (auto parent = environment_value("QUORVEX_PARENT_PID")) {
        // Text that is no number, or an id of 1 or below, leaves parent_pid empty without failing
        // the start.
        if (auto pid = parse_decimal<pid_t>(*parent); pid && *pid > 1)
            config.parent_pid = *pid;
    }
    auto const mode_name = environment_value("QUORVEX_STANDIN_STATUS").value_or("");
    auto const mode = status_mode_named(mode_name);
    if (!mode)
        return zolta::fail("QUORVEX_STANDIN_STATUS is not a status mode: {}", mode_name);
    config.status_mode = *mode;
    if (auto wait_text = environment_value("QUORVEX_STANDIN_WRITE_WAIT_MS")) {
        auto wait = parse_decimal<std::uint32_t>(*wait_text);
        if (!wait || *wait == 0)
            return zolta::fail("QUORVEX_STANDIN_WRITE_WAIT_MS is not a positive number of milliseconds: {}", *wait_text);
        config.write_wait = std::chrono::milliseconds(*wait);
    }
    return config;
}

}
