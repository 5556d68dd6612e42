/*
 * Runs a table of inputs through sanitize_optional_text, which trims white space at both ends and
 * gives nullopt when nothing is left.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "state/sanitize.h"

using namespace zolta;

TEST(SanitizeOptionalText, TrimsUnicodeWhiteSpaceAndTreatsEmptyAsAbsent)
{
    struct Case {
        char const* name;
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    // The escapes are UTF-8: C2 A0 is the no-break space U+00A0. U+200B lacks Unicode's
    // White_Space property, so it stays.
    Case const cases[] = {
        { "absent", std::nullopt, std::nullopt },
        { "empty", "", std::nullopt },
        { "ascii blanks", " \t\r\n ", std::nullopt },
        { "no-break and ideographic spaces only", "\xC2\xA0\xE3\x80\x80", std::nullopt },
        { "untouched", "Phong cách", "Phong cách" },
        { "trimmed both ends", "  a b  ", "a b" },
        { "unicode spaces trimmed", "\xE2\x80\x83x y\xC2\xA0", "x y" },
        { "zero-width space is kept", "\xE2\x80\x8B", "\xE2\x80\x8B" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(helpers::sanitize_optional_text(c.input), c.expected) << c.name;
}
