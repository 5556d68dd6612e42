#pragma once

#include <filesystem>

#include "core/result.h"

namespace zolta::shell {

// A folder for files of this login session that are no data of the user's (the tray icon's image):
// $XDG_RUNTIME_DIR/com.quorvex.app when that variable names an absolute folder, else the application data folder.
Result<std::filesystem::path> session_folder();

}
