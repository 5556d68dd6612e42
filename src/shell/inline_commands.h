#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zolta::shell {

// `load_prompts_from_txt`: the prompts of a text file chosen by the user, in file order. The path is used as
// received; the bytes are read as lossy UTF-8 with a leading byte-order mark dropped, and split at empty lines.
Result<std::vector<std::string>> load_prompts_from_txt(std::string const& file_path);

// Starts a program with an argument vector without waiting for it.
using ProgramStarter = std::function<Result<void>(std::vector<std::string> const& argv)>;

// `open_folder_path`: shows a folder (or the folder that holds a file) in the desktop's file manager. The
// opener receives the folder's canonical absolute path as its only argument, so no path can pass for an option.
Result<bool> open_folder_path(std::string_view path, ProgramStarter const& start_program);

// The desktop's opener for folders and files.
inline constexpr std::string_view DESKTOP_OPENER = "xdg-open";

}
