#include <gtest/gtest.h>

#include "core/path_equality.h"

using namespace zolta;

TEST(SamePath, ComparesComponentsNotText)
{
    struct Case {
        char const* first;
        char const* second;
        bool same;
    };
    Case const cases[] = {
        { "/data/out", "/data/out", true },
        { "/data/out", "/data/out/", true },
        { "/data/out", "/data/out//", true },
        { "/data/out", "/data/./out", true },
        { "/data/out", "/data/out/.", true },
        { "/data/out", "/data/out/./", true },
        { "/data/out", "//data///out", true },
        { "data/out", "data/./out/", true },
        // A leading "." of a relative path stays, as do "..", letter case and the root.
        { "./out", "out", false },
        { "/data/out", "/data/x/../out", false },
        { "/data/out", "/data/Out", false },
        { "/data/out", "data/out", false },
        { "/data/out", "/data/out2", false },
        { "/data/out", "/data", false },
    };
    for (auto const& entry : cases) {
        EXPECT_EQ(same_path(entry.first, entry.second), entry.same) << entry.first << " | " << entry.second;
        EXPECT_EQ(same_path(entry.second, entry.first), entry.same) << entry.second << " | " << entry.first;
    }
}
