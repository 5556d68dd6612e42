/*
 * Pins the UTF-8 repair, trimming, path quoting and ASCII case helpers by comparing results with
 * literal strings. Malformed input is spelled as hex escapes, so the bytes under test don't depend
 * on how an editor saves the source. Each test calls the helpers directly and shares no state with
 * the others.
 */
#include <gtest/gtest.h>

#include "core/text.h"

using namespace zolta;

namespace {

struct LossyCase {
    char const* name;
    std::string input;
    std::string expected;
};

}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequence)
{
    std::string const R = "\xEF\xBF\xBD";
    // E1 BA is a valid start of a three-byte character, so the cut pair becomes one R. C0 can't
    // start a character, so C0 and AF get one each. F4 allows only 80 to 8F next, so F4 90 80 80
    // gives four.
    LossyCase const cases[] = {
        { "ascii", "plain", "plain" },
        { "vietnamese", "Thoát", "Thoát" },
        { "lone continuation", "a\x80z", "a" + R + "z" },
        { "truncated three-byte at end", "ok\xE1\xBA", "ok" + R },
        { "truncated sequence then ascii", "\xE1\xBAz", R + "z" },
        { "overlong two-byte", "\xC0\xAF", R + R },
        { "surrogate", "\xED\xA0\x80", R + R + R },
        { "above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R },
        { "four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "invalid lead", "\xFF", R },
        { "two truncated in a row", "\xE1\x80\xE1\x80", R + R },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.name;
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input))) << c.name;
    }
}

TEST(LossyUtf8, SplitCharacterDecodedPerHalfIsCorruptedButWholeIsNot)
{
    // M takes one byte and ở three (E1 BB 9F), so a cut at 2 falls inside the second character.
    std::string const whole = "Mở";
    // A character cut between two chunks cannot survive decoding each chunk on its own; joining first does.
    std::string const first = whole.substr(0, 2);
    std::string const second = whole.substr(2);
    EXPECT_NE(lossy_utf8(first) + lossy_utf8(second), whole);
    EXPECT_EQ(lossy_utf8(first + second), whole);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly)
{
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x"); // no-break space, ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx"); // zero-width space is not white space
    EXPECT_EQ(trim(""), "");
    // U+2028, the line separator, counts as white space, so nothing is left.
    EXPECT_EQ(trim(" \xE2\x80\xA8 "), "");
    EXPECT_TRUE(is_blank("\t \xE2\x80\x83"));
    EXPECT_FALSE(is_blank(" é "));
    EXPECT_EQ(trim_start("  x "), "x ");
    EXPECT_EQ(trim_end("  x "), "  x");
}

TEST(PathText, QuotesAndEscapes)
{
    EXPECT_EQ(quoted_path("/tmp/a b"), "\"/tmp/a b\"");
    EXPECT_EQ(quoted_path("/tmp/say \"hi\"\\x"), "\"/tmp/say \\\"hi\\\"\\\\x\"");
    // A POSIX path may hold bytes that aren't UTF-8; its text shows U+FFFD instead.
    EXPECT_EQ(path_text(std::filesystem::path(std::string("/tmp/\xFF"))), "/tmp/\xEF\xBF\xBD");
}

TEST(AsciiCase, LeavesNonAsciiAlone)
{
    EXPECT_EQ(ascii_lowercase("BrOWser"), "browser");
    EXPECT_EQ(ascii_lowercase("ĐÂ"), "ĐÂ");
    EXPECT_TRUE(equals_ignoring_ascii_case("Browser", "bROWSER"));
    EXPECT_FALSE(equals_ignoring_ascii_case("Browser", "Browsers"));
}
