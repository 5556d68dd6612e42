/*
 * Pins down how link text is parsed into parts and written back, which inputs are refused, and how
 * one value is picked out of a form-encoded query. Each normal form is parsed a second time to
 * show that normalising is stable.
 */
#include <gtest/gtest.h>

#include "shell/link_url.h"

using namespace zolta::shell;

namespace {

TEST(LinkUrl, ParsesAndWritesBackInNormalForm)
{
    std::pair<char const*, char const*> const cases[] = {
        { "zolta://LOGIN", "zolta://LOGIN" },
        { "ZOLTA://Login/", "zolta://Login/" },
        { "zolta://store//abc//", "zolta://store//abc//" },
        { "  zolta://store/a\tb\n  ", "zolta://store/ab" },
        { "zolta://store/a b?q=\"x y\"#f g", "zolta://store/a%20b?q=%22x%20y%22#f%20g" },
        { "zolta://store/./a/../b/.", "zolta://store/b/" },
        { "zolta://store/%2e%2E/c", "zolta://store/c" },
        { "zolta://u:p@host:0080/x", "zolta://u:p@host:80/x" },
        { "zolta://host:/x", "zolta://host/x" },
        { "zolta://hôst/é", "zolta://h%C3%B4st/%C3%A9" },
        { "zolta:opaque path?q", "zolta:opaque path?q" },
        { "zolta:/only/path", "zolta:/only/path" },
        { "zolta:///empty-host", "zolta:///empty-host" },
        { "zolta:/.//x", "zolta:/.//x" },
        { "zolta://[::1]:9/", "zolta://[::1]:9/" },
        { "zolta://x?a#b?c", "zolta://x?a#b?c" },
    };
    for (auto const& [input, normal] : cases) {
        auto url = parse_link_url(input);
        ASSERT_TRUE(url) << input;
        EXPECT_EQ(url->serialize(), normal) << input;
        auto again = parse_link_url(url->serialize());
        ASSERT_TRUE(again) << normal;
        EXPECT_EQ(again->serialize(), normal) << "normalising twice changes " << input;
    }
}

TEST(LinkUrl, ReadsTheParts)
{
    auto url = parse_link_url("zolta://Feedback:12/p/q?flow=a&run=b#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "zolta");
    EXPECT_EQ(url->host, "Feedback");
    EXPECT_EQ(url->port, 12);
    EXPECT_EQ(url->path, "/p/q");
    EXPECT_EQ(url->query, "flow=a&run=b");
    EXPECT_EQ(url->fragment, "frag");

    auto bare = parse_link_url("zolta:x");
    ASSERT_TRUE(bare);
    // Without "//" there is no host at all, while "///" gives one that is present but empty.
    EXPECT_FALSE(bare->host);
    EXPECT_EQ(parse_link_url("zolta:///x")->host, "");
}

TEST(LinkUrl, RefusesWhatIsNotAnAbsoluteUrl)
{
    // Covers bad schemes, forbidden host characters, ports above 65535 or with letters,
    // credentials or a port without a host, and broken IPv6 brackets.
    char const* const refused[] = {
        "",
        "no-colon",
        "1zolta://x",
        "zo lta://x",
        ":x",
        "zolta://st ore/",
        "zolta://a<b/",
        "zolta://host:99999/",
        "zolta://host:8a/",
        "zolta://@/x",
        "zolta://:80/",
        "zolta://[::1/",
        "zolta://[zz]/",
    };
    for (char const* text : refused)
        EXPECT_FALSE(parse_link_url(text)) << text;
}

TEST(FirstFormValue, DecodesAndTakesTheFirstMatch)
{
    EXPECT_EQ(first_form_value("a=1&b=2&a=3", "a"), "1");
    // A bare "+" stands for a space, but the escaped "%2B" stays a real plus.
    EXPECT_EQ(first_form_value("x=%2B+y%20z", "x"), "+ y z");
    // Names are decoded before they are compared, and empty pairs are skipped.
    EXPECT_EQ(first_form_value("&&st%61te=s&", "state"), "s");
    EXPECT_EQ(first_form_value("state", "state"), "");
    EXPECT_EQ(first_form_value("state=a=b", "state"), "a=b");
    // An escape without two hex digits stays as written, while a decoded byte that is not UTF-8
    // becomes U+FFFD.
    EXPECT_EQ(first_form_value("bad=%zz%4", "bad"), "%zz%4");
    EXPECT_EQ(first_form_value("v=%FF", "v"), "\xEF\xBF\xBD");
    EXPECT_FALSE(first_form_value("states=1", "state"));
    EXPECT_FALSE(first_form_value("", "state"));
}

}
