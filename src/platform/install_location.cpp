/*
 * Works out how the running program was installed, and so whether it may replace its own files.
 * current_install_location gathers the facts from /proc and the environment and hands them to
 * detect_install_location, which takes them as arguments and can therefore be run on made-up
 * values. The first matching kind wins, and self_update_refusal turns the kind into a message or
 * into nothing.
 */
#include "platform/install_location.h"

#include <cstdlib>
#include <system_error>

namespace zolta::platform {

namespace {

bool lies_under(std::filesystem::path const& path, std::string_view folder)
{
    // A plain text prefix test, so `folder` needs its closing slash: "/usr/" does not match
    // "/usrdata/zolta".
    return path.string().starts_with(folder);
}

// Whether the AppImage runtime's variables describe the running program.
std::optional<std::filesystem::path> own_appimage(std::filesystem::path const& executable,
    AppImageVariables const& variables)
{
    if (!variables.appimage || !variables.appdir || variables.appdir->empty())
        return std::nullopt;
    std::filesystem::path file(*variables.appimage);
    std::error_code error;
    if (!file.is_absolute() || !std::filesystem::is_regular_file(file, error))
        return std::nullopt;
    // The executable's path has its links resolved, so the mount folder must be resolved too
    // before the two are compared.
    auto mounted = std::filesystem::weakly_canonical(*variables.appdir, error);
    if (error || mounted.empty())
        return std::nullopt;
    // With the mount at /tmp/m, /tmp/m/usr/bin/zolta gives "usr/bin/zolta" and passes, while
    // /opt/zolta gives "../../opt/zolta" and is refused.
    auto relative = executable.lexically_relative(mounted);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return file;
}

}

InstallLocation detect_install_location(std::filesystem::path const& executable, AppImageVariables const& variables)
{
    std::error_code error;
    if (auto appimage = own_appimage(executable, variables))
        return { InstallKind::AppImage, *appimage, *appimage };
    // Comes before the folder check, so a packaged program with a worker-bin beside it still
    // counts as the package manager's.
    if (lies_under(executable, "/usr/") && !lies_under(executable, "/usr/local/"))
        return { InstallKind::PackageManager, executable, executable };
    auto folder = executable.parent_path();
    if (!folder.empty() && std::filesystem::is_directory(folder / "worker-bin", error))
        return { InstallKind::Folder, folder, executable };
    return { InstallKind::Unknown, executable, executable };
}

InstallLocation current_install_location()
{
    std::error_code error;
    // On failure the path is empty, which matches none of the checks and ends as Unknown.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    auto variable = [](char const* name) {
        char const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    return detect_install_location(executable, { variable("APPIMAGE"), variable("APPDIR") });
}

std::optional<std::string> self_update_refusal(InstallKind kind)
{
    switch (kind) {
    case InstallKind::AppImage:
    case InstallKind::Folder:
        return std::nullopt;
    case InstallKind::PackageManager:
        return "Zolta was installed by the system's package manager, so its updates come through the package "
               "manager (for example \"sudo apt upgrade\")";
    case InstallKind::Unknown:
        break;
    }
    return "Zolta cannot update itself here: it runs neither from an AppImage nor from its own folder. Install the "
           "new version the way this one was installed";
}

}
