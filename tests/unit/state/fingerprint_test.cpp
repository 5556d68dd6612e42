#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "state/fingerprint.h"

using namespace zolta;

namespace {

struct FingerprintCase {
    std::uint64_t seed;
    char const* os;
    char const* timezone;
    std::uint32_t screen_width;
    std::uint32_t screen_height;
    double latitude;
    double longitude;
};

}

TEST(Fingerprint, KnownSeedsGiveExactValues)
{
    // The positions are the exact sums of the zone's coordinates and the jitter, compared bit for bit; a
    // generator that rounded to a number of decimals, or took the jitter from a signed remainder, would differ.
    FingerprintCase const cases[] = {
        { 0, "windows", "Asia/Tokyo", 1920, 1200, 35.641200000000005, 139.6803 },
        { 1, "windows", "Asia/Singapore", 1280, 1024, 1.3481, 103.8418 },
        { 1700000000000ULL, "windows", "Asia/Tokyo", 2560, 1440, 35.7122, 139.69029999999998 },
        { 1735689600123ULL, "windows", "Asia/Manila", 1280, 1024, 14.618500000000001, 121.02720000000001 },
        { UINT64_MAX, "windows", "Asia/Shanghai", 1280, 1024, 31.2434, 121.51169999999999 },
    };
    for (auto const& c : cases) {
        ProfileFingerprint const fingerprint = generate_fingerprint(c.seed);
        EXPECT_EQ(fingerprint.os, c.os) << c.seed;
        EXPECT_EQ(fingerprint.timezone, c.timezone) << c.seed;
        EXPECT_EQ(fingerprint.screen_width, c.screen_width) << c.seed;
        EXPECT_EQ(fingerprint.screen_height, c.screen_height) << c.seed;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fingerprint.latitude), std::bit_cast<std::uint64_t>(c.latitude))
            << c.seed << ": " << fingerprint.latitude;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fingerprint.longitude), std::bit_cast<std::uint64_t>(c.longitude))
            << c.seed << ": " << fingerprint.longitude;
        EXPECT_EQ(fingerprint.locale, "en-US") << c.seed;
    }
}

TEST(Fingerprint, SeedZeroLatitudeIsTheUnroundedSum)
{
    EXPECT_NE(generate_fingerprint(0).latitude, 35.6412);
}

TEST(Fingerprint, OperatingSystemFollowsTheSeedModuloSeven)
{
    char const* const expected[] = { "windows", "windows", "windows", "windows", "macos", "macos", "linux" };
    std::uint64_t const bases[] = { 0, 7 * 1000, 1735689600000ULL - 1735689600000ULL % 7 };
    for (auto const base : bases) {
        for (std::uint64_t offset = 0; offset < 7; ++offset)
            EXPECT_EQ(generate_fingerprint(base + offset).os, expected[offset]) << base + offset;
    }
}

TEST(Fingerprint, SameSeedSameFingerprintAndPositionStaysNearItsZone)
{
    std::map<std::string, std::pair<double, double>> const zones = {
        { "Asia/Ho_Chi_Minh", { 10.8231, 106.6297 } },
        { "Asia/Bangkok", { 13.7563, 100.5018 } },
        { "Asia/Singapore", { 1.3521, 103.8198 } },
        { "Asia/Jakarta", { -6.2088, 106.8456 } },
        { "Asia/Manila", { 14.5995, 120.9842 } },
        { "Asia/Kuala_Lumpur", { 3.139, 101.6869 } },
        { "Asia/Seoul", { 37.5665, 126.978 } },
        { "Asia/Tokyo", { 35.6762, 139.6503 } },
        { "Asia/Shanghai", { 31.2304, 121.4737 } },
        { "Asia/Taipei", { 25.033, 121.5654 } },
    };
    std::set<std::string> seen_zones;
    for (std::uint64_t seed = 1735689600000ULL; seed < 1735689600000ULL + 500; ++seed) {
        ProfileFingerprint const fingerprint = generate_fingerprint(seed);
        EXPECT_EQ(fingerprint, generate_fingerprint(seed));
        auto const zone = zones.find(fingerprint.timezone);
        ASSERT_NE(zone, zones.end()) << fingerprint.timezone;
        seen_zones.insert(fingerprint.timezone);
        EXPECT_LE(std::fabs(fingerprint.latitude - zone->second.first), 0.05 + 1e-9) << seed;
        EXPECT_LE(std::fabs(fingerprint.longitude - zone->second.second), 0.05 + 1e-9) << seed;
    }
    EXPECT_EQ(seen_zones.size(), zones.size());
}
