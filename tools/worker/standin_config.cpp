#include "standin_config.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace standin {

namespace {

std::optional<std::string> environment_value(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

template<typename Integer>
std::optional<Integer> parse_decimal(std::string_view text)
{
    Integer value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

}

zolta::Result<StandinConfig> read_standin_config()
{
    StandinConfig config;
    if (auto host = environment_value("QUORVEX_WORKER_HOST"); host && !host->empty())
        config.host = *host;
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
        if (auto pid = parse_decimal<pid_t>(*parent); pid && *pid > 1)
            config.parent_pid = *pid;
    }
    return config;
}

}
