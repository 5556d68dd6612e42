#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/unique_fd.h"

using zolta::UniqueFd;

namespace {

bool is_open_descriptor(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Two fresh descriptors, the ends of a pipe.
std::pair<int, int> pipe_ends()
{
    int ends[2] { -1, -1 };
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return { ends[0], ends[1] };
}

}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce)
{
    auto [read_end, write_end] = pipe_ends();
    {
        UniqueFd owner(read_end);
        EXPECT_TRUE(owner.is_open());
        EXPECT_EQ(owner.get(), read_end);

        // Moving hands the descriptor over without closing it.
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.is_open());
        EXPECT_TRUE(is_open_descriptor(read_end));

        // Assigning closes the descriptor held before.
        UniqueFd other(write_end);
        other = std::move(moved);
        EXPECT_FALSE(is_open_descriptor(write_end));
        EXPECT_EQ(other.get(), read_end);
    }
    EXPECT_FALSE(is_open_descriptor(read_end));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpAndResetTakesAnother)
{
    auto [read_end, write_end] = pipe_ends();
    UniqueFd owner(read_end);
    int released = owner.release();
    EXPECT_EQ(released, read_end);
    EXPECT_FALSE(owner.is_open());
    EXPECT_TRUE(is_open_descriptor(read_end));

    owner.reset(write_end);
    EXPECT_EQ(owner.get(), write_end);
    // Taking over the descriptor already held keeps it open.
    owner.reset(write_end);
    EXPECT_TRUE(is_open_descriptor(write_end));
    owner.reset();
    EXPECT_FALSE(is_open_descriptor(write_end));
    EXPECT_TRUE(is_open_descriptor(released));
    ::close(released);

    // A failed open holds nothing and closes nothing.
    UniqueFd failed(-1);
    EXPECT_FALSE(failed.is_open());
}
