#pragma once

#include <utility>

#include <unistd.h>

namespace zolta {

// Owns one file descriptor and closes it on every path out of its scope. Moving hands the descriptor over;
// release() gives it up unclosed, for a caller that closes it itself because that close's error matters (a
// written file's last chance to report a failed write).
class UniqueFd {
public:
    UniqueFd() = default;
    // Takes over `fd`; a negative value (a failed open, socket or accept) holds nothing.
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }

    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }

    // Closes the descriptor held (a close error is of no use to anyone here) and takes over `fd`.
    void reset(int fd = -1) noexcept
    {
        int const previous = std::exchange(m_fd, fd);
        if (previous >= 0 && previous != fd)
            ::close(previous);
    }

private:
    int m_fd { -1 };
};

}
