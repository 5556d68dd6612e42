#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

// How many entries a folder holds now (none when it cannot be read): the temporary files a server keeps there.
inline std::size_t files_in(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    std::size_t count = 0;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error))
        ++count;
    return count;
}

// The bytes the files of a folder hold now (none when it cannot be read).
inline std::uintmax_t bytes_in(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    std::uintmax_t bytes = 0;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        std::error_code size_error;
        auto const size = entries->file_size(size_error);
        if (!size_error)
            bytes += size;
    }
    return bytes;
}
