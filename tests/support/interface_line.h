#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The one line a start without a window prints, "Zolta UI: http://127.0.0.1:PORT/#token=SECRET", and what a
// test takes from it: the port of the browser transport and the launch's secret.
inline constexpr std::string_view INTERFACE_LINE_PREFIX = "Zolta UI: http://127.0.0.1:";

struct InterfaceLine {
    std::uint16_t port { 0 };
    std::string token;
};

// A line without the prefix gives port 0 and no token; callers check the prefix first to say what came instead.
inline InterfaceLine read_interface_line(std::string_view line)
{
    if (!line.starts_with(INTERFACE_LINE_PREFIX))
        return {};
    InterfaceLine read;
    for (char c : line.substr(INTERFACE_LINE_PREFIX.size())) {
        if (c < '0' || c > '9')
            break;
        read.port = static_cast<std::uint16_t>(read.port * 10 + (c - '0'));
    }
    if (auto const at = line.find("token="); at != std::string_view::npos)
        read.token = std::string(line.substr(at + 6));
    return read;
}
