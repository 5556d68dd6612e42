#pragma once

// A client of a server that reads its answer slowly: a small receive buffer, and a little taken now and then, never
// waiting for it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/unique_fd.h"

namespace zolta::bench {

class SlowReader {
public:
    // Connects to 127.0.0.1:`port` and sends `request`.
    SlowReader(std::uint16_t port, std::string const& request);

    // Takes what has arrived, up to `bytes`, without waiting.
    void take(std::size_t bytes);

    bool open() const { return m_open; }
    std::uint64_t taken() const { return m_taken; }
    // The status of the answer once its first line has arrived, else 0.
    int status() const;
    // The first bytes of the answer (its head, and the start of its body).
    std::string const& opening() const { return m_opening; }

private:
    UniqueFd m_fd;
    bool m_open { false };
    std::uint64_t m_taken { 0 };
    std::string m_opening;
};

// The bytes the files of a folder hold now: what slow readers' answers leave waiting on disk.
std::uint64_t bytes_in(std::filesystem::path const& folder);

}
