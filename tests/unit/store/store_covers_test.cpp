/*
 * Pins which image types get a file extension and which file in the cover folder answers for a
 * slug when several could.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/store_covers.h"
#include "support/temp_dir.h"

namespace {

namespace store_covers = zolta::store_covers;

TEST(StoreCoversTest, MediaTypesMapToExtensions)
{
    struct Case {
        std::string content_type;
        std::optional<std::string> extension;
    };
    // The type is matched without regard to case or outer spaces, and everything from ";" on is
    // cut off, so ";image/png" leaves an empty type and gets no extension.
    Case const cases[] = {
        { "image/jpeg", "jpg" },
        { "Image/JPEG; charset=binary", "jpg" },
        { "  image/jpg ", "jpg" },
        { "image/png", "png" },
        { "image/gif", "gif" },
        { "image/webp;q=1", "webp" },
        { "image/svg+xml", std::nullopt },
        { "application/octet-stream", std::nullopt },
        { "", std::nullopt },
        { ";image/png", std::nullopt },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(store_covers::extension_for_content_type(entry.content_type), entry.extension) << entry.content_type;
}

TEST(StoreCoversTest, CachedCoverIsTheFirstExistingFileInLookupOrder)
{
    TempDir covers;
    EXPECT_FALSE(store_covers::cached_store_cover(covers.path(), "demo"));
    // A folder named like a cover must not be taken for one. This call also creates the "store"
    // folder that the writes below need.
    std::filesystem::create_directories(covers / "store" / "demo.jpg");
    std::ofstream(covers / "store" / "demo.gif") << "g";
    EXPECT_EQ(store_covers::cached_store_cover(covers.path(), "demo"), covers / "store" / "demo.gif");
    // The gif is still there, so the png wins by its place in the lookup order, not by being
    // alone.
    std::ofstream(covers / "store" / "demo.png") << "p";
    EXPECT_EQ(store_covers::cached_store_cover(covers.path(), "demo"), covers / "store" / "demo.png");
    EXPECT_FALSE(store_covers::cached_store_cover(covers.path(), "other"));
}

}
