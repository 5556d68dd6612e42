#pragma once

// The text of one of the kernel's own files (/proc/{pid}/stat, environ, comm): the application's readers refuse
// the kernel's file systems, so tests read these as they are.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

inline std::optional<std::string> read_kernel_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
