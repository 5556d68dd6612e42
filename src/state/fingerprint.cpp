#include "state/fingerprint.h"

#include <array>
#include <string_view>

namespace zolta {

namespace {

// Knuth's MMIX linear congruential generator; all arithmetic wraps around in 64 bits.
constexpr std::uint64_t LCG_MULTIPLIER = 6364136223846793005ULL;
constexpr std::uint64_t LCG_INCREMENT = 1442695040888963407ULL;

constexpr std::uint64_t next_state(std::uint64_t state)
{
    return state * LCG_MULTIPLIER + LCG_INCREMENT;
}

// Windows appears four times and macOS twice so that the choice follows the usual share of desktop systems.
constexpr std::array<std::string_view, 7> OPERATING_SYSTEMS = {
    "windows", "windows", "windows", "windows", "macos", "macos", "linux",
};

struct TimeZonePlace {
    std::string_view name;
    double latitude;
    double longitude;
};

constexpr std::array<TimeZonePlace, 10> TIME_ZONES = { {
    { "Asia/Ho_Chi_Minh", 10.8231, 106.6297 },
    { "Asia/Bangkok", 13.7563, 100.5018 },
    { "Asia/Singapore", 1.3521, 103.8198 },
    { "Asia/Jakarta", -6.2088, 106.8456 },
    { "Asia/Manila", 14.5995, 120.9842 },
    { "Asia/Kuala_Lumpur", 3.139, 101.6869 },
    { "Asia/Seoul", 37.5665, 126.978 },
    { "Asia/Tokyo", 35.6762, 139.6503 },
    { "Asia/Shanghai", 31.2304, 121.4737 },
    { "Asia/Taipei", 25.033, 121.5654 },
} };

struct ScreenSize {
    std::uint32_t width;
    std::uint32_t height;
};

constexpr std::array<ScreenSize, 10> SCREENS = { {
    { 1920, 1080 },
    { 1680, 1050 },
    { 1440, 900 },
    { 1366, 768 },
    { 2560, 1440 },
    { 1280, 800 },
    { 1920, 1200 },
    { 1600, 900 },
    { 1536, 864 },
    { 1280, 1024 },
} };

// A shift of -0.050 to +0.050 degrees in steps of 0.001, so profiles in one zone do not share a position.
double jitter_degrees(std::uint64_t state)
{
    auto const steps = static_cast<std::int64_t>(state % 101) - 50;
    return static_cast<double>(steps) / 1000.0;
}

}

ProfileFingerprint generate_fingerprint(std::uint64_t seed)
{
    // The operating system comes from the seed itself, the rest from the generator's first three outputs.
    std::uint64_t const s1 = next_state(seed);
    std::uint64_t const s2 = next_state(s1);
    std::uint64_t const s3 = next_state(s2);
    TimeZonePlace const& zone = TIME_ZONES[s1 % TIME_ZONES.size()];
    ScreenSize const& screen = SCREENS[s2 % SCREENS.size()];

    ProfileFingerprint fingerprint;
    fingerprint.os = std::string(OPERATING_SYSTEMS[seed % OPERATING_SYSTEMS.size()]);
    fingerprint.timezone = std::string(zone.name);
    fingerprint.screen_width = screen.width;
    fingerprint.screen_height = screen.height;
    fingerprint.latitude = zone.latitude + jitter_degrees(s2);
    fingerprint.longitude = zone.longitude + jitter_degrees(s3);
    fingerprint.locale = "en-US";
    return fingerprint;
}

}
