#include "state/path_traversal.h"

namespace zolta::helpers {

Result<std::filesystem::path> validate_path_no_traversal(std::filesystem::path const& path)
{
    for (auto const& component : path) {
        if (component == "..")
            return fail("Path must not contain '..' (directory traversal not allowed)");
    }
    return path;
}

}
