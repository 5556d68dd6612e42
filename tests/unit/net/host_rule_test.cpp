/*
 * Checks the rules by which a server recognises its own name in a request's Host header. Reading
 * the header, finding a URL's host and telling wildcard addresses are tested on their own first.
 * The last test then puts whole headers to is_allowed_host under five configurations, where the
 * port, the configured names, listening everywhere and a public host each change the answer.
 */
#include <gtest/gtest.h>

#include "net/host_rule.h"

using namespace zolta::net;

TEST(HostRule, ReadsHostHeaders)
{
    struct Case {
        char const* value;
        std::optional<HostAuthority> expected;
    };
    // No value for the port means the header named none; no value for the whole authority, as in
    // the later rows, means the header is refused.
    auto at = [](char const* host, std::optional<std::uint16_t> port) { return HostAuthority { host, port }; };
    // Hosts come back in lower case and without brackets, but an IPv6 address keeps its spelling
    // and is not shortened. An IPv6 address needs its brackets, since its colons could not be told
    // from the one before a port. 65536 is one past the largest 16-bit port, and a sign before the
    // digits is refused.
    Case const cases[] = {
        { "127.0.0.1:3890", at("127.0.0.1", 3890) },
        { "LocalHost:80", at("localhost", 80) },
        { "example.com", at("example.com", std::nullopt) },
        { "[::1]:3890", at("::1", 3890) },
        { "[::1]", at("::1", std::nullopt) },
        { "[0:0:0:0:0:0:0:1]:1", at("0:0:0:0:0:0:0:1", 1) },
        { "", std::nullopt },
        { ":3890", std::nullopt },
        { "::1", std::nullopt },
        { "[::1]3890", std::nullopt },
        { "[not-v6]:1", std::nullopt },
        { "localhost:", std::nullopt },
        { "localhost:65536", std::nullopt },
        { "localhost:+80", std::nullopt },
        { "user@localhost:80", std::nullopt },
        { "localhost:80/x", std::nullopt },
        { "local host:80", std::nullopt },
    };
    for (auto const& test : cases) {
        auto parsed = parse_host_header(test.value);
        // Checked first so that expected is known to hold a value when it is dereferenced below.
        ASSERT_EQ(parsed.has_value(), test.expected.has_value()) << test.value;
        if (parsed) {
            EXPECT_EQ(parsed->host, test.expected->host) << test.value;
            EXPECT_EQ(parsed->port, test.expected->port) << test.value;
        }
    }
}

TEST(HostRule, FindsTheHostOfAUrl)
{
    // Scheme, user part, port, path and query fall away, and the host is put in lower case.
    EXPECT_EQ(url_host("https://Zolta.Example.com:8443/api?x=1"), "zolta.example.com");
    EXPECT_EQ(url_host("HTTP://user:pw@tunnel.example"), "tunnel.example");
    EXPECT_EQ(url_host("http://[2001:db8::1]:3890"), "2001:db8::1");
    // Another scheme, no scheme and an empty host all give no value.
    EXPECT_EQ(url_host("ftp://files.example"), std::nullopt);
    EXPECT_EQ(url_host("zolta.example.com"), std::nullopt);
    EXPECT_EQ(url_host("https://"), std::nullopt);
}

TEST(HostRule, TellsWildcardAddresses)
{
    EXPECT_TRUE(is_wildcard_address("0.0.0.0"));
    EXPECT_TRUE(is_wildcard_address("::"));
    // The long spelling of "::", which a comparison of text with the short form would miss.
    EXPECT_TRUE(is_wildcard_address("0:0:0:0:0:0:0:0"));
    EXPECT_FALSE(is_wildcard_address("127.0.0.1"));
    EXPECT_FALSE(is_wildcard_address("::1"));
    EXPECT_FALSE(is_wildcard_address("localhost"));
    EXPECT_FALSE(is_wildcard_address(""));
}

TEST(HostRule, AnswersOnlyItsOwnNames)
{
    AllowedHosts const loopback { .port = 3890 };
    AllowedHosts const named { .port = 3890, .names = { "MyBox.lan" } };
    AllowedHosts const everywhere { .port = 3890, .names = { "0.0.0.0" }, .any_address = true };
    // Behind a proxy the client sees the proxy's port, not 3890, so the public host is accepted
    // with any port or none.
    AllowedHosts const published { .port = 3890, .public_host = "zolta.example.com" };
    AllowedHosts const on_80 { .port = 80 };

    struct Case {
        char const* name;
        // Refers to the configurations above, which outlive the table.
        AllowedHosts const& allowed;
        std::optional<std::string_view> host;
        bool expected;
    };
    // A header without a port counts as port 80, so it is refused on 3890 and accepted by the
    // server on 80. Listening everywhere admits address literals, but a name still has to be a
    // known one: a foreign name can be made to resolve to this machine, and the browser would then
    // send that name.
    Case const cases[] = {
        { "the loopback address", loopback, "127.0.0.1:3890", true },
        { "localhost in any case", loopback, "LOCALHOST:3890", true },
        { "the IPv6 loopback", loopback, "[::1]:3890", true },
        { "a rebound name", loopback, "rebind.example:3890", false },
        { "a name that only begins like localhost", loopback, "localhost.evil.example:3890", false },
        { "another port", loopback, "127.0.0.1:3891", false },
        { "no port is port 80", loopback, "127.0.0.1", false },
        { "no port on a server of port 80", on_80, "localhost", true },
        { "no Host header", loopback, std::nullopt, false },
        { "an empty Host header", loopback, "", false },
        { "a malformed Host header", loopback, "127.0.0.1:3890/", false },
        { "the configured name", named, "mybox.lan:3890", true },
        { "the configured name on another port", named, "mybox.lan:80", false },
        { "an address literal, listening everywhere", everywhere, "192.168.1.20:3890", true },
        { "an IPv6 literal, listening everywhere", everywhere, "[fe80::1]:3890", true },
        { "a name, listening everywhere", everywhere, "rebind.example:3890", false },
        { "an address literal, listening on loopback", loopback, "192.168.1.20:3890", false },
        { "the public URL's host behind a proxy", published, "zolta.example.com", true },
        { "the public URL's host on any port", published, "ZOLTA.example.com:8443", true },
        { "a sub-domain of the public host", published, "evil.zolta.example.com", false },
    };
    for (auto const& test : cases)
        EXPECT_EQ(is_allowed_host(test.host, test.allowed), test.expected) << test.name;
}
