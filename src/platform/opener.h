#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace zolta::platform {

// Opens an address or a file with the desktop's default handler through `xdg-open`, given as an argument
// vector (never through a shell), and waits only for the launcher itself.
Result<void> open_with_desktop(std::string const& target);

// The command that opens a file or folder in the desktop session this process belongs to ("xdg-open", else
// "gio open"), to be followed by the target; nothing when no display session is reachable (neither DISPLAY nor
// WAYLAND_DISPLAY is set) or neither program is on PATH.
std::optional<std::vector<std::string>> desktop_opener_command();

// Runs a program from PATH with exactly these arguments and answers an error unless it exits with 0.
Result<void> run_program(std::vector<std::string> const& argv);

}
