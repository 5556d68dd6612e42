#include "core/path_equality.h"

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

}
