#pragma once

// The desktop window (GTK, WebKitGTK, the tray and desktop notices) lives in a module of its own that the
// application opens only when a window is wanted. A start with --headless, or one without a display, never
// loads those libraries, so a server without a desktop needs none of them installed, and the headless
// application stays small and starts quickly.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_main.h"

namespace zolta::shell {

// The module's file name, and the C function it exports: called without arguments, it answers the module's
// desktop launcher.
inline constexpr std::string_view DESKTOP_MODULE_FILE = "zolta-desktop.so";
inline constexpr char const* DESKTOP_MODULE_ENTRY = "zolta_desktop_launcher";

using DesktopLaunchFunction = std::optional<int> (*)(Runtime& runtime, DesktopLaunch launch);
using DesktopModuleEntry = DesktopLaunchFunction (*)();

// Where the module is looked for, in order: beside the executable (a build tree or a flat installation), then
// in the installed library folder relative to it.
std::vector<std::filesystem::path> desktop_module_candidates(std::filesystem::path const& executable_dir);

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_named();

// The entry's desktop launcher. When no display is named it answers nothing at once, having loaded nothing.
// Otherwise it opens the first module found and runs the window through it; a module that is missing answers
// nothing quietly (a build without the toolkit), one that cannot be opened writes why to `error_line` and
// answers nothing, so the application serves its interface over the browser transport instead.
DesktopLauncher desktop_module_launcher(std::function<void(std::string const&)> error_line);

}
