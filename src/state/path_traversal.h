#pragma once

#include <filesystem>

#include "core/result.h"

namespace zolta::helpers {

// Refuses a path with a parent ("..") component; only whole components count, so "a..b" passes. Answers the
// path unchanged otherwise.
Result<std::filesystem::path> validate_path_no_traversal(std::filesystem::path const& path);

}
