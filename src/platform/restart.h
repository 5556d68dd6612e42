#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zolta::platform {

// Replaces this process with the program again: `program` when an update installed one (its file replaced the
// running program's, which itself lives on only under its old inode), else the running program. `argv` is
// the command line to give it, its name first. Ends the process with status 1 when the program cannot start.
[[noreturn]] void exec_program_again(std::optional<std::filesystem::path> const& program,
    std::vector<std::string> const& argv);

}
