/*
 * Covers the life of the session cookie: cutting the name and value out of a Set-Cookie header,
 * deciding whether a reply renews the cookie that was sent, and storing the renewal. The first two
 * are tried as plain functions over tables. The store tests then check that a late reply cannot
 * undo a sign-out or a newer sign-in.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account/session_cookie.h"
#include "support/file_session_cookies.h"

using namespace zolta;
using namespace zolta::auth;

namespace {

TEST(ExtractCookiePair, FirstPieceTrimmed)
{
    struct Case {
        std::string_view header;
        std::optional<std::string> expected;
    };
    // Just the text before the first ";" is looked at, and an "=" is not required of it. When that
    // piece is blank the answer is nothing, even if a later piece looks like a cookie, as in
    // ";zs=abc".
    std::vector<Case> const cases {
        { "zs=abc; Path=/; HttpOnly", "zs=abc" },
        { "  zs=abc  ; Secure", "zs=abc" },
        { "zs=abc", "zs=abc" },
        { "token", "token" },
        { "zs=", "zs=" },
        { "   ; Path=/", std::nullopt },
        { "", std::nullopt },
        { ";zs=abc", std::nullopt },
    };
    for (auto const& test : cases)
        EXPECT_EQ(extract_cookie_pair(test.header), test.expected) << test.header;
}

TEST(RenewedSessionCookie, FirstQualifyingHeaderWins)
{
    // The name before "=" decides which cookie may renew this one, and an equal value counts as no
    // renewal.
    constexpr std::string_view SENT = "zs=old";
    struct Case {
        char const* what;
        std::vector<HttpHeader> headers;
        std::optional<std::string> expected;
    };
    // A header that does not qualify is skipped and the search goes on, so "zs=gone; MAX-AGE=0"
    // does not hide "zs=second". A Max-Age of zero or less marks a deletion; one that does not
    // parse is ignored and the cookie stays usable.
    std::vector<Case> const cases {
        { "plain renewal", { { "Set-Cookie", "zs=new; Path=/; HttpOnly" } }, "zs=new" },
        { "header name in any case", { { "set-cookie", "zs=new" } }, "zs=new" },
        { "a deletion first, then a renewal",
            { { "Set-Cookie", "zs=gone; MAX-AGE=0" }, { "Set-Cookie", "zs=second" } }, "zs=second" },
        { "negative max-age deletes", { { "Set-Cookie", "zs=new; Max-Age=-1" } }, std::nullopt },
        { "max-age with a plus sign and zero", { { "Set-Cookie", "zs=new; max-age=+0" } }, std::nullopt },
        { "max-age that is no number is ignored", { { "Set-Cookie", "zs=new; Max-Age=soon" } }, "zs=new" },
        { "empty max-age is ignored", { { "Set-Cookie", "zs=new; Max-Age= " } }, "zs=new" },
        { "positive max-age keeps it", { { "Set-Cookie", "zs=new; Max-Age=3600" } }, "zs=new" },
        { "another cookie's name", { { "Set-Cookie", "other=new" } }, std::nullopt },
        { "name compared with case", { { "Set-Cookie", "ZS=new" } }, std::nullopt },
        { "same value as sent", { { "Set-Cookie", "zs=old; Path=/" } }, std::nullopt },
        { "empty value", { { "Set-Cookie", "zs=; Path=/" } }, std::nullopt },
        { "no equals sign", { { "Set-Cookie", "zs" } }, std::nullopt },
        { "bytes outside visible ASCII", { { "Set-Cookie", "zs=n\xC3\xA9w" }, { "Set-Cookie", "zs=ok" } }, "zs=ok" },
        { "other headers are not cookies", { { "Cookie", "zs=new" }, { "X-Set-Cookie", "zs=new" } }, std::nullopt },
        { "expires alone is not looked at", { { "Set-Cookie", "zs=new; Expires=Thu, 01 Jan 1970 00:00:00 GMT" } },
            "zs=new" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(renewed_session_cookie(SENT, test.headers), test.expected) << test.what;

    // A sent text without a name never matches.
    EXPECT_FALSE(renewed_session_cookie("=old", std::vector<HttpHeader> { { "Set-Cookie", "=new" } }));
    // A sent text without "=" is all name.
    EXPECT_EQ(renewed_session_cookie("zs", std::vector<HttpHeader> { { "Set-Cookie", "zs=new" } }), "zs=new");
}

TEST(SessionCookieStoreTest, RenewalOnlyReplacesTheCookieThatWasSent)
{
    std::vector<HttpHeader> const renewal { { "Set-Cookie", "zs=renewed; Path=/" } };

    FileSessionCookies session;
    ASSERT_TRUE(session.cookies.save("zs=old"));
    // The first argument is the cookie the request carried. The renewal is stored because it still
    // equals the saved one.
    session.cookies.adopt_rotated("zs=old", renewal);
    EXPECT_EQ(session.cookies.load().value(), "zs=renewed");

    // Signed out while the request was under way: the renewal must not sign the user back in.
    ASSERT_TRUE(session.cookies.clear());
    session.cookies.adopt_rotated("zs=old", renewal);
    EXPECT_EQ(session.cookies.load().value(), std::nullopt);

    // Signed in again (another cookie): the older request's renewal loses.
    ASSERT_TRUE(session.cookies.save("zs=fresh"));
    // The store holds "zs=fresh" but the request carried "zs=old", so the values differ and
    // nothing is written, although the cookie name is the same.
    session.cookies.adopt_rotated("zs=old", renewal);
    EXPECT_EQ(session.cookies.load().value(), "zs=fresh");
}

TEST(SessionCookieStoreTest, ClearWithNothingStoredSucceeds)
{
    FileSessionCookies session;
    // Signing out twice is therefore not an error.
    EXPECT_TRUE(session.cookies.clear());
    EXPECT_EQ(session.cookies.load().value(), std::nullopt);
}

}
