/*
 * Checks how a Range header and a file size become the bytes to serve. A table covers the three
 * outcomes: the whole file for a header that is missing, malformed or lists several ranges, a
 * partial range with inclusive ends, or unsatisfiable when no byte matches. A second test covers
 * the open-ended mark.
 */
#include <gtest/gtest.h>

#include "platform/byte_range.h"

using namespace zolta::platform;
using Kind = RangeRequest::Kind;

TEST(ByteRange, ReadsSingleRangesAndIgnoresWhatItCannotServe)
{
    // Ends are clamped to the size: of 100 bytes, 90-500 gives 90 to 99 and -500 gives 0 to 99. A
    // number too large for 64 bits counts as malformed, not as past the end.
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first;
        std::uint64_t last;
    } const cases[] = {
        { std::nullopt, 100, Kind::Whole, 0, 0 },
        { "bytes=0-9", 100, Kind::Partial, 0, 9 },
        { "bytes=10-", 100, Kind::Partial, 10, 99 },
        { "bytes=-10", 100, Kind::Partial, 90, 99 },
        { "bytes=-500", 100, Kind::Partial, 0, 99 },
        { "bytes=90-500", 100, Kind::Partial, 90, 99 },
        { " BYTES=5-6 ", 100, Kind::Partial, 5, 6 },
        { "bytes =5-6", 100, Kind::Whole, 0, 0 },
        { "bytes=99-99", 100, Kind::Partial, 99, 99 },
        { "bytes=100-", 100, Kind::Unsatisfiable, 0, 0 },
        { "bytes=100-200", 100, Kind::Unsatisfiable, 0, 0 },
        { "bytes=-0", 100, Kind::Unsatisfiable, 0, 0 },
        { "bytes=0-", 0, Kind::Unsatisfiable, 0, 0 },
        { "bytes=-5", 0, Kind::Unsatisfiable, 0, 0 },
        { "bytes=9-5", 100, Kind::Whole, 0, 0 },
        { "bytes=0-1,5-6", 100, Kind::Whole, 0, 0 },
        { "items=0-1", 100, Kind::Whole, 0, 0 },
        { "bytes=a-b", 100, Kind::Whole, 0, 0 },
        { "bytes=-", 100, Kind::Whole, 0, 0 },
        { "bytes=5", 100, Kind::Whole, 0, 0 },
        { "bytes=99999999999999999999999-", 100, Kind::Whole, 0, 0 },
    };
    for (auto const& test : cases) {
        auto range = parse_range(test.header, test.size);
        auto label = std::string(test.header.value_or("(none)"));
        EXPECT_EQ(range.kind, test.kind) << label;
        // The zeros in the other rows are filler and are not compared.
        if (test.kind == Kind::Partial) {
            EXPECT_EQ(range.first, test.first) << label;
            EXPECT_EQ(range.last, test.last) << label;
        }
    }
}

TEST(ByteRange, MarksOpenEndedRanges)
{
    EXPECT_TRUE(parse_range("bytes=0-", 10).open_ended);
    EXPECT_FALSE(parse_range("bytes=0-9", 10).open_ended);
    // A suffix range has no written start, yet its end is fixed, so it is not open-ended.
    EXPECT_FALSE(parse_range("bytes=-3", 10).open_ended);
}
