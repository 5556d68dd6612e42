#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// The ways one of the application's own files stays unreadable however often it is read again, each made at a
// path where nothing stands yet: a folder standing there, and a link that leads back to itself. A file without
// read permission is not among them: the tests may run as root, who reads it all the same.
struct UnreadableFileCause {
    std::string_view name;
    void (*make)(std::filesystem::path const& path);
};

inline std::vector<UnreadableFileCause> const& unreadable_file_causes()
{
    static std::vector<UnreadableFileCause> const causes = {
        { "a folder at its path", [](std::filesystem::path const& path) { std::filesystem::create_directories(path); } },
        { "a link to itself",
            [](std::filesystem::path const& path) { std::filesystem::create_symlink(path.filename(), path); } },
    };
    return causes;
}
