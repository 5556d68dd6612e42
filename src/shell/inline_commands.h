#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zolta::shell {

// `load_prompts_from_txt`: the prompts of a text file chosen by the user, in file order, as the JSON text of a
// list of texts (the command's answer, written straight from the file's text: a long list is never held prompt by
// prompt). The path is used as received; the bytes are read as lossy UTF-8 with a leading byte-order mark dropped,
// and split at empty lines. The file may be as large as a document from outside may be (MAX_DOCUMENT_FILE_BYTES).
Result<std::string> load_prompts_from_txt(std::string const& file_path);

// Shows a folder to the person (AppHandle::show_folder).
using FolderShower = std::function<Result<void>(std::filesystem::path const& folder)>;

// `open_folder_path`: shows a folder (or the folder that holds a file) in the desktop's file manager. The
// shower receives the folder's canonical absolute path, so no path can pass for an option of an opener.
Result<bool> open_folder_path(std::string_view path, FolderShower const& show_folder);

// The desktop's opener for folders and files.
inline constexpr std::string_view DESKTOP_OPENER = "xdg-open";

}
