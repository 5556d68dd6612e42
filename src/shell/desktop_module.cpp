/*
 * Finds the desktop module on disk, loads it and runs the window through the launcher it exports.
 * The steps go from cheap to costly: display variables, file lookup, then loading. A step that
 * fails yields an empty optional, which tells the caller that no window ran, while an exit status
 * comes from the module's launcher.
 */
#include "shell/desktop_module.h"

#include <cstdlib>

#include <dlfcn.h>

#include "state/app_paths.h"

#ifndef ZOLTA_DESKTOP_MODULE_DIR
// Relative to the executable's folder. An absolute value would replace that folder, because path's
// operator/ drops the left side.
#    define ZOLTA_DESKTOP_MODULE_DIR "../lib/zolta"
#endif

namespace zolta::shell {

namespace fs = std::filesystem;

std::vector<fs::path> desktop_module_candidates(fs::path const& executable_dir)
{
    // With the default folder, /opt/app/bin gives /opt/app/bin/zolta-desktop.so and then
    // /opt/app/lib/zolta/zolta-desktop.so. The ".." is resolved on the text alone, without
    // following symbolic links.
    return {
        executable_dir / DESKTOP_MODULE_FILE,
        (executable_dir / ZOLTA_DESKTOP_MODULE_DIR / DESKTOP_MODULE_FILE).lexically_normal(),
    };
}

bool display_named()
{
    for (char const* variable : { "DISPLAY", "WAYLAND_DISPLAY" }) {
        char const* value = std::getenv(variable);
        // A variable that is set but empty counts as not set.
        if (value && *value)
            return true;
    }
    return false;
}

namespace {

std::optional<fs::path> find_desktop_module()
{
    auto executable = current_executable_path();
    if (!executable || !executable->has_parent_path())
        return std::nullopt;
    for (auto const& candidate : desktop_module_candidates(executable->parent_path())) {
        // The first existing file is final: if it cannot be opened, the next candidate is not
        // tried.
        if (path_exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<DesktopLaunchFunction> open_desktop_module(fs::path const& module,
    std::function<void(std::string const&)> const& error_line)
{
    // Every symbol is bound now, so a module that does not fit this executable is refused here rather than
    // failing halfway through the start. The module stays loaded until the process ends: the toolkit cannot
    // be unloaded.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read once into a variable, because dlerror clears its message when called and may return
        // null.
        char const* reason = ::dlerror();
        error_line(std::string("desktop window unavailable, serving the interface without it: ")
            + (reason ? reason : "the module could not be opened"));
        return std::nullopt;
    }
    auto entry = reinterpret_cast<DesktopModuleEntry>(::dlsym(handle, DESKTOP_MODULE_ENTRY));
    if (!entry) {
        error_line("desktop window unavailable, serving the interface without it: " + module.string()
            + " has no entry " + DESKTOP_MODULE_ENTRY);
        return std::nullopt;
    }
    auto launch = entry();
    // A module may decline by returning a null launcher; no line is written then.
    if (!launch)
        return std::nullopt;
    return launch;
}

}

DesktopLauncher desktop_module_launcher(std::function<void(std::string const&)> error_line)
{
    return [error_line = std::move(error_line)](Runtime& runtime, DesktopLaunch launch) -> std::optional<int> {
        if (!display_named())
            return std::nullopt;
        auto module = find_desktop_module();
        if (!module)
            return std::nullopt;
        auto run = open_desktop_module(*module, error_line);
        if (!run)
            return std::nullopt;
        // launch is moved only here, once a launcher is in hand.
        return (*run)(runtime, std::move(launch));
    };
}

}
