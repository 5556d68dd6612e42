#include "state/app_paths.h"

#include <array>
#include <cerrno>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/environment.h"

namespace zolta {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir()
{
    if (auto home = environment_text("HOME"); home && !home->empty())
        return fs::path(*home);
    // Without HOME (a service started with a bare environment) the user database still names the folder.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer {};
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] != '\0')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

}

bool path_exists(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

Result<fs::path> resolve_app_data_dir()
{
    // The XDG rules ignore a relative XDG_DATA_HOME, so a stray value cannot move the data under the current
    // working folder.
    if (auto data_home = environment_text("XDG_DATA_HOME"); data_home && fs::path(*data_home).is_absolute())
        return fs::path(*data_home) / APP_IDENTIFIER;
    auto home = home_dir();
    if (!home)
        return fail("the home folder is unknown: HOME is not set and the user database has no entry");
    return *home / ".local" / "share" / APP_IDENTIFIER;
}

std::optional<fs::path> current_executable_path()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

std::vector<fs::path> resource_dirs_for(fs::path const& executable_dir)
{
    return { executable_dir, executable_dir.parent_path() / "share" / "zolta" };
}

AppPaths AppPaths::for_current_process()
{
    auto executable_path = current_executable_path();
    std::vector<fs::path> resource_dirs;
    if (executable_path && executable_path->has_parent_path())
        resource_dirs = resource_dirs_for(executable_path->parent_path());
    return AppPaths { .app_data_dir = resolve_app_data_dir(),
        .executable_path = std::move(executable_path),
        .resource_dirs = std::move(resource_dirs) };
}

std::optional<fs::path> AppPaths::executable_dir() const
{
    if (!executable_path || !executable_path->has_parent_path())
        return std::nullopt;
    return executable_path->parent_path();
}

std::optional<fs::path> AppPaths::resolve_resource(fs::path const& relative) const
{
    for (auto const& folder : resource_dirs) {
        fs::path candidate = folder / relative;
        if (path_exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

}
