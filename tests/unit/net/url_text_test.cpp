#include <gtest/gtest.h>

#include "net/url_text.h"

using namespace zolta;

TEST(UrlText, PathSegmentKeepsOnlyUnreservedCharacters)
{
    struct Case {
        char const* value;
        char const* encoded;
    };
    Case const cases[] = {
        { "run_42-a.b~c", "run_42-a.b~c" },
        { "", "" },
        { "a b", "a%20b" },
        { "a/b", "a%2Fb" },
        { "../x", "..%2Fx" },
        { "..", "%2E%2E" },
        { ".", "%2E" },
        { "...", "..." },
        { "a?b#c", "a%3Fb%23c" },
        { "100%", "100%25" },
        { "a+b&c=d", "a%2Bb%26c%3Dd" },
        { "Việt", "Vi%E1%BB%87t" },
        { "x\r\ny", "x%0D%0Ay" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(encode_path_segment(entry.value), entry.encoded) << entry.value;
}

TEST(UrlText, MessagesShowNoUserInformationQueryOrFragment)
{
    struct Case {
        char const* url;
        char const* shown;
    };
    Case const cases[] = {
        { "http://127.0.0.1:3838/runner/run", "http://127.0.0.1:3838/runner/run" },
        { "https://example.com/dl?key=SECRET&x=1", "https://example.com/dl" },
        { "https://user:pass@example.com/a#frag", "https://example.com/a" },
        { "https://example.com?token=SECRET", "https://example.com" },
        { "https://a@b@example.com:8443/p/q?x", "https://example.com:8443/p/q" },
        { "not a url?secret", "not a url" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(url_for_messages(entry.url), entry.shown) << entry.url;
}
