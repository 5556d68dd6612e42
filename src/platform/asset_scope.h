#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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
// the folder recursively. Places that hold what no page may read (settings, logs, browser profiles) are
// refused whatever the grants say.
class AssetScope {
public:
    // Asked at each request: the files and folders (each with everything under it) that are refused. They
    // change while the application runs (a profile created in a new folder).
    using PlacesSource = std::function<std::vector<std::filesystem::path>()>;

    // Grants a folder and everything under it. The path must be absolute; it need not exist yet.
    void allow_directory(std::filesystem::path const& root);

    // The same for a root of the media library, whose text documents the interface previews as well.
    void allow_library(std::filesystem::path const& root);

    // Adds a source of refused places.
    void refuse_places(PlacesSource source);

    std::vector<std::filesystem::path> allowed_roots() const;

    // True when a canonical path (resolve()'s answer) lies in a refused place, the place taken both as named
    // and with its links resolved.
    bool is_refused(std::filesystem::path const& canonical) const;

    // True when a canonical path lies under a root granted with allow_library, and the nearest granted root
    // above it is such a root and no plain grant. The application data folder is granted plainly, so the
    // documents of its own (flows, trust and store records) never pass for the library's, also when the
    // library is moved to a folder that holds the data folder, or to the data folder itself.
    bool in_library(std::filesystem::path const& canonical) const;

    // The canonical path of a requested file when it lies inside the scope. The request must be an absolute
    // path without ".." components, and the file it names, with every link resolved, must stay under an
    // allowed folder (itself resolved), so neither "..", a link nor an encoding trick can leave the scope.
    std::expected<std::filesystem::path, AssetRefusal> resolve(std::string_view requested) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_roots;
    // The roots granted with allow_directory, and those granted with allow_library; a root may be both.
    std::vector<std::filesystem::path> m_plain_roots;
    std::vector<std::filesystem::path> m_library_roots;
    std::vector<PlacesSource> m_refused;
};

}
