#pragma once

#include <filesystem>
#include <vector>

namespace zolta {
class WorkerState;
}

namespace zolta::shell {

// What no page may read through the asset protocol, wherever the library lies: the settings and secrets files,
// the logs, and the browser profiles' folders (their cookies and saved sign-ins). The profiles' folders are
// read anew at each call; when one of them cannot be read, the whole data folder is listed instead.
std::vector<std::filesystem::path> places_kept_from_the_interface(WorkerState& state);

}
