/*
 * Restarts the program in place through execv, after restoring the open-file limit that the new
 * image would otherwise inherit.
 */
#include "platform/restart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "core/open_file_limit.h"

namespace zolta::platform {

void exec_program_again(std::optional<std::filesystem::path> const& program, std::vector<std::string> const& argv)
{
    std::vector<char*> arguments;
    for (auto const& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::string const path = program ? program->string() : "/proc/self/exe";
    restore_usual_file_limit_before_exec();
    execv(path.c_str(), arguments.data());
    // Reached only when execv failed, since it does not return on success; _Exit then skips
    // destructors and exit handlers.
    std::fprintf(stderr, "Failed to restart Zolta: %s\n", std::strerror(errno));
    std::_Exit(1);
}

}
