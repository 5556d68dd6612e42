/*
 * Checks paths by their text before use, giving the caller either an error or the path unaltered.
 */
#include "state/path_traversal.h"

#include "core/files.h"

namespace zolta::helpers {

Result<std::filesystem::path> validate_path_no_traversal(std::filesystem::path const& path)
{
    TRY(check_whole_path(path.native()));
    // Iteration yields whole names: "/out/../x" is refused at its third element, "..", after "/"
    // and "out".
    for (auto const& component : path) {
        if (component == "..")
            return fail("Path must not contain '..' (directory traversal not allowed)");
    }
    return path;
}

Result<void> check_request_path(std::string_view field, std::optional<std::string> const& path)
{
    if (!path)
        return {};
    if (auto whole = check_whole_path(*path); !whole)
        return fail("Invalid {}: {}", field, whole.error());
    return {};
}

}
