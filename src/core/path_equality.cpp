#include "core/path_equality.h"

#include <algorithm>
#include <vector>

namespace zolta {

namespace {

// The components that make a path what it is. std::filesystem keeps an empty name for a trailing separator
// and every "." as written; neither changes the place a path names.
std::vector<std::filesystem::path> meaningful_components(std::filesystem::path const& path)
{
    std::vector<std::filesystem::path> components;
    bool first = true;
    for (auto const& component : path) {
        bool const leading_current_folder = first && !path.has_root_path() && component == ".";
        first = false;
        if (component.empty() || (component == "." && !leading_current_folder))
            continue;
        components.push_back(component);
    }
    return components;
}

}

bool same_path(std::filesystem::path const& first, std::filesystem::path const& second)
{
    return meaningful_components(first) == meaningful_components(second);
}

bool path_within(std::filesystem::path const& path, std::filesystem::path const& root)
{
    auto const root_components = meaningful_components(root);
    auto const path_components = meaningful_components(path);
    if (root_components.empty() || root_components.size() > path_components.size())
        return false;
    return std::equal(root_components.begin(), root_components.end(), path_components.begin());
}

}
