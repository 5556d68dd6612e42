#pragma once

#include <filesystem>

namespace zolta {

// True when two paths are equal component by component: repeated and trailing separators and "." components
// do not count (except a leading "." of a relative path), letter case does. Nothing is resolved, so links and
// ".." are compared as written. "/data/out/", "/data/./out" and "/data/out" are one folder; a std::filesystem
// comparison would tell them apart.
bool same_path(std::filesystem::path const& first, std::filesystem::path const& second);

}
