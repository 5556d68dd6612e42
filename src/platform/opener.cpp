#include "platform/opener.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include "core/files.h"

extern char** environ;

namespace zolta::platform {

Result<void> run_program(std::vector<std::string> const& argv)
{
    if (argv.empty())
        return fail("No program to run");
    std::vector<char*> arguments;
    for (auto const& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    pid_t child = 0;
    int error = posix_spawnp(&child, argv.front().c_str(), nullptr, nullptr, arguments.data(), environ);
    if (error != 0)
        return fail("Failed to run {}: {}", argv.front(), os_error_text(error));
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return fail("Failed to wait for {}: {}", argv.front(), os_error_text(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("{} could not open the target", argv.front());
    return {};
}

Result<void> open_with_desktop(std::string const& target)
{
    return run_program({ "xdg-open", target });
}

}
