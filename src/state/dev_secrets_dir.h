#pragma once

// The process-wide folder of the development-secrets file. The central state sets it to the application data
// folder when it is created; it can be set only once, so a later set keeps the first value.

#include <filesystem>
#include <optional>

namespace zolta::dev_secrets {

// Sets the folder unless one is set already; answers whether this call set it.
bool set_dir(std::filesystem::path folder);

std::optional<std::filesystem::path> dir();

}
