/*
 * Runs desktop programs that open files and addresses. run_program spawns an argument vector and
 * blocks until it exits, and open_with_desktop builds on it. desktop_opener_command runs nothing:
 * it looks at the environment and returns the start of a command, to which the caller adds the
 * target.
 */
#include "platform/opener.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/open_file_limit.h"

extern char** environ;

namespace zolta::platform {

Result<void> run_program(std::vector<std::string> const& argv)
{
    if (argv.empty())
        return fail("No program to run");
    std::vector<char*> arguments;
    // The pointers refer to the strings in `argv`, which outlive the call; the cast only satisfies
    // the C signature.
    for (auto const& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    pid_t child = 0;
    // posix_spawnp returns its error number, so errno is not read here.
    int error = posix_spawnp(&child, argv.front().c_str(), nullptr, nullptr, arguments.data(), environ);
    if (error != 0)
        return fail("Failed to run {}: {}", argv.front(), os_error_text(error));
    give_started_program_the_usual_file_limit(child);
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means waiting again.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return fail("Failed to wait for {}: {}", argv.front(), os_error_text(errno));
    }
    // A child ended by a signal has no exit status and counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("{} could not open the target", argv.front());
    return {};
}

namespace {

bool is_set(char const* variable)
{
    char const* value = std::getenv(variable);
    // A variable set to the empty string counts as unset.
    return value && *value;
}

bool on_path(std::string_view program)
{
    char const* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        // For the last entry `colon` is npos and substr takes all that is left. "/usr/bin::/bin"
        // gives an empty middle entry, which is skipped.
        auto folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view {} : rest.substr(colon + 1);
        if (folder.empty())
            continue;
        auto candidate = std::filesystem::path(folder) / program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

}

std::optional<std::vector<std::string>> desktop_opener_command()
{
    if (!is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY"))
        return std::nullopt;
    if (on_path("xdg-open"))
        return std::vector<std::string> { "xdg-open" };
    if (on_path("gio"))
        return std::vector<std::string> { "gio", "open" };
    return std::nullopt;
}

Result<void> open_with_desktop(std::string const& target)
{
    return run_program({ "xdg-open", target });
}

}
