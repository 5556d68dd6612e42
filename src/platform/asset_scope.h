#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace zolta::platform {

enum class AssetRefusal {
    OutsideScope, // the path is not (or does not stay) under an allowed folder
    NotFound,     // inside the scope, but no readable regular file is there
};

// The folders whose files the web interface may load through the asset protocol. Other code grants folders at
// run time (the application data folder at start, the output library, a moved output folder); a grant covers
// the folder recursively.
class AssetScope {
public:
    // Grants a folder and everything under it. The path must be absolute; it need not exist yet.
    void allow_directory(std::filesystem::path const& root);

    std::vector<std::filesystem::path> allowed_roots() const;

    // The canonical path of a requested file when it lies inside the scope. The request must be an absolute
    // path without ".." components, and the file it names, with every link resolved, must stay under an
    // allowed folder (itself resolved), so neither "..", a link nor an encoding trick can leave the scope.
    std::expected<std::filesystem::path, AssetRefusal> resolve(std::string_view requested) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_roots;
};

}
