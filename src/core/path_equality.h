#pragma once

#include <filesystem>

namespace zolta {

// True when two paths are equal component by component: repeated and trailing separators and "." components
// do not count (except a leading "." of a relative path), letter case does. Nothing is resolved, so links and
// ".." are compared as written. "/data/out/", "/data/./out" and "/data/out" are one folder; a std::filesystem
// comparison would tell them apart.
bool same_path(std::filesystem::path const& first, std::filesystem::path const& second);

// True when `path` is `root` or lies below it, by the same rule: "/data/out/./a" lies within "/data/out/." and
// "/data/out/", "/data/out2" does not lie within "/data/out". An empty root holds nothing. Nothing is resolved:
// callers that mean the file a path reaches compare canonical forms.
bool path_within(std::filesystem::path const& path, std::filesystem::path const& root);

}
