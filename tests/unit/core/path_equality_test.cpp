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

TEST(PathWithin, ComparesComponentsNotText)
{
    struct Case {
        char const* path;
        char const* root;
        bool within;
    };
    Case const cases[] = {
        { "/data/out/a.png", "/data/out", true },
        { "/data/out", "/data/out", true },
        // A root written with "." or trailing separators names the same folder.
        { "/data/out/a.png", "/data/out/.", true },
        { "/data/out/a.png", "/data/./out", true },
        { "/data/out/a.png", "/data/out/", true },
        { "/data/out/a.png", "/data/out//", true },
        { "/data/out/a.png", "/data/out/./", true },
        { "/data/./out/a.png", "/data/out", true },
        { "/", "/", true },
        { "/data/out/a.png", "/", true },
        // A neighbour whose name only begins like the root's, a parent, a root given with "..", other letter
        // case, a relative root against an absolute path, and an empty root hold nothing.
        { "/data/out2/a.png", "/data/out", false },
        { "/data", "/data/out", false },
        { "/data/out/a.png", "/data/x/../out", false },
        { "/data/out/a.png", "/data/Out", false },
        { "/data/out/a.png", "data/out", false },
        { "/data/out/a.png", "", false },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(path_within(entry.path, entry.root), entry.within) << entry.path << " in " << entry.root;
}
