/*
 * Pins down how a browser URL is vetted in two stages. The first, validate_onboarding_browser_url,
 * works on the text alone and answers either with the accepted value or with a message quoting the
 * input. The second, reject_url_resolving_to_blocked_host, takes a resolver and refuses a host
 * name when a blocked address is among its answers. Most resolution tests pass in a table in place
 * of the system resolver, so the addresses are fixed and the questions can be inspected
 * afterwards. is_blocked_ip is also tested directly on parsed addresses.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profiles/browser_url_check.h"

using namespace zolta;

namespace {

// make_address throws on text that is no address, so a mistyped address in a test table stops that
// test with an exception instead of being compared as something else.
IpAddress url_check_ip(char const* text)
{
    return boost::asio::ip::make_address(text);
}

// A resolver answering from a table, recording each question.
struct TableResolver {
    // Addresses are kept as text and parsed at the time of each question. A host with no entry is
    // answered with a lookup failure, not with an empty list.
    std::map<std::string, std::vector<std::string>> answers;
    // Questions in the order they were put. A question is noted before the lookup, so hosts that
    // fail to resolve are listed too.
    std::vector<std::pair<std::string, std::uint16_t>> asked;

    // The returned function holds a pointer to this object, so the table has to outlive it.
    // Answers added after the function was made are still seen.
    HostResolver resolver()
    {
        return [this](std::string const& host, std::uint16_t port) -> Result<std::vector<IpAddress>> {
            asked.emplace_back(host, port);
            auto found = answers.find(host);
            if (found == answers.end())
                return fail("Name or service not known");
            std::vector<IpAddress> addresses;
            for (auto const& text : found->second)
                addresses.push_back(url_check_ip(text.c_str()));
            return addresses;
        };
    }
};

}

TEST(BrowserUrlRule, NoUrlAndAboutBlankAreAccepted)
{
    // A missing URL comes back as a successful result holding nullopt. That differs from an empty
    // text, which is refused as invalid in the case table below.
    auto none = validate_onboarding_browser_url(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    auto blank = validate_onboarding_browser_url(std::string("about:blank"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, std::optional<std::string>("about:blank"));
}

TEST(BrowserUrlRule, RefusalsQuoteTheInput)
{
    struct Case {
        std::string url;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { "About:blank", "Chỉ chấp nhận URL https:// hoặc about:blank, nhận: About:blank" },
        { "about:BLANK", "Chỉ chấp nhận URL https:// hoặc about:blank, nhận: about:BLANK" },
        { "http://example.com/", "Chỉ chấp nhận URL https:// hoặc about:blank, nhận: http://example.com/" },
        { "ftp://example.com/file", "Chỉ chấp nhận URL https:// hoặc about:blank, nhận: ftp://example.com/file" },
        { "example.com", "URL không hợp lệ: example.com" },
        { "", "URL không hợp lệ: " },
        { "https://", "URL không hợp lệ: https://" },
        { "https://exa mple.com/", "URL không hợp lệ: https://exa mple.com/" },
        { "https://example.com:99999/", "URL không hợp lệ: https://example.com:99999/" },
        { "https://LOCALHOST/x", "Không cho phép mở URL nội bộ: https://LOCALHOST/x" },
        { "https://localhost:8443", "Không cho phép mở URL nội bộ: https://localhost:8443" },
        { "https://127.0.0.1/", "Không cho phép mở URL nội bộ: https://127.0.0.1/" },
        { "https://10.0.0.5/", "Không cho phép mở URL nội bộ: https://10.0.0.5/" },
        { "https://169.254.1.1/", "Không cho phép mở URL nội bộ: https://169.254.1.1/" },
        { "https://192.168.1.1/", "Không cho phép mở URL nội bộ: https://192.168.1.1/" },
        { "https://172.31.255.255/", "Không cho phép mở URL nội bộ: https://172.31.255.255/" },
        { "https://172.16.0.1/", "Không cho phép mở URL nội bộ: https://172.16.0.1/" },
        // Other IPv4 notations are judged in the dotted form the parser gives them.
        { "https://0x7f.0.0.1/", "Không cho phép mở URL nội bộ: https://0x7f.0.0.1/" },
        { "https://127.1/", "Không cho phép mở URL nội bộ: https://127.1/" },
        { "https://3232235777/", "Không cho phép mở URL nội bộ: https://3232235777/" },
        { "https://%6c%6fcalhost/", "Không cho phép mở URL nội bộ: https://%6c%6fcalhost/" },
        // 0.0.0.0 reaches this machine.
        { "https://0.0.0.0/", "Không cho phép mở URL nội bộ: https://0.0.0.0/" },
        // A browser drops one final dot of a host before reading it as an address.
        { "https://127.0.0.1./", "Không cho phép mở URL nội bộ: https://127.0.0.1./" },
        { "https://0x7f.1./x", "Không cho phép mở URL nội bộ: https://0x7f.1./x" },
        { "https://10.0.0.1%2e/", "Không cho phép mở URL nội bộ: https://10.0.0.1%2e/" },
        { "https://4./", "Không cho phép mở URL nội bộ: https://4./" },
        { "https://0x/", "Không cho phép mở URL nội bộ: https://0x/" },
        { "https://0x7F.0.0X0.01/", "Không cho phép mở URL nội bộ: https://0x7F.0.0X0.01/" },
        { "https://0300.0250.1.1/", "Không cho phép mở URL nội bộ: https://0300.0250.1.1/" },
        // The parser would stop at the NUL and judge "https://4." while the browser opens 0.0.0.5.
        { std::string("https://4.\0@0.5/", 16), "URL không hợp lệ: " + std::string("https://4.\0@0.5/", 16) },
    };
    for (auto const& test : cases) {
        auto result = validate_onboarding_browser_url(test.url);
        ASSERT_FALSE(result) << test.url;
        EXPECT_EQ(result.error(), test.expected) << test.url;
    }
}

TEST(BrowserUrlRule, AcceptedUrlsAreAnsweredAsTyped)
{
    for (std::string const url : { "https://example.com/", "HTTPS://Example.COM/Path?q=1", "https://172.32.0.1/",
             "https://172.15.255.255/", "https://100.64.0.1/", "https://[::1]/", "https:example.com",
             // Hosts whose last label is no number are names, whatever the labels before it look like.
             "https://127.0.0.1.example/", "https://0x.example/", "https://1.2.3.4.5/" }) {
        auto result = validate_onboarding_browser_url(url);
        ASSERT_TRUE(result) << url << ": " << result.error();
        EXPECT_EQ(result->value_or("<none>"), url);
    }
}

TEST(BrowserUrlRule, InternalAddresses)
{
    for (char const* blocked : { "10.1.2.3", "127.0.0.1", "127.255.255.255", "169.254.0.1", "192.168.0.1",
             "172.16.0.0", "172.31.255.255", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1", "::ffff:10.0.0.1",
             "fc00::1", "fd12:3456::1", "fe80::1" })
        EXPECT_TRUE(is_blocked_ip(url_check_ip(blocked))) << blocked;
    for (char const* allowed : { "8.8.8.8", "172.15.0.1", "172.32.0.1", "192.169.0.1", "169.255.0.1",
             "100.64.0.1", "11.0.0.1", "2001:4860:4860::8888", "::ffff:8.8.8.8", "fec0::1" })
        EXPECT_FALSE(is_blocked_ip(url_check_ip(allowed))) << allowed;
}

TEST(BrowserUrlResolution, HostNamesAreResolvedForTheUrlsPort)
{
    TableResolver table;
    table.answers["public.example"] = { "93.184.216.34", "2606:2800:220:1::1" };
    // One public and one private address: a single blocked answer is enough to refuse the host,
    // even when it is not the first.
    table.answers["mixed.example"] = { "93.184.216.34", "10.0.0.7" };
    table.answers["loop6.example"] = { "::1" };

    EXPECT_TRUE(reject_url_resolving_to_blocked_host("https://public.example/a", table.resolver()));
    EXPECT_TRUE(reject_url_resolving_to_blocked_host("https://public.example:8443/", table.resolver()));
    // Later calls add to the same list, so the count has to be checked before them.
    ASSERT_EQ(table.asked.size(), 2u);
    // Without a port in the URL the question carries 443, the https default; an explicit port such
    // as 8443 is passed on as given.
    EXPECT_EQ(table.asked[0], std::make_pair(std::string("public.example"), std::uint16_t(443)));
    EXPECT_EQ(table.asked[1], std::make_pair(std::string("public.example"), std::uint16_t(8443)));

    auto mixed = reject_url_resolving_to_blocked_host("https://mixed.example/", table.resolver());
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(), "Không cho phép mở URL trỏ vào địa chỉ nội bộ: https://mixed.example/");
    auto loop6 = reject_url_resolving_to_blocked_host("https://loop6.example/", table.resolver());
    ASSERT_FALSE(loop6);
    EXPECT_EQ(loop6.error(), "Không cho phép mở URL trỏ vào địa chỉ nội bộ: https://loop6.example/");

    auto unknown = reject_url_resolving_to_blocked_host("https://nowhere.example/", table.resolver());
    ASSERT_FALSE(unknown);
    // A failed lookup refuses the URL too. This message names the host and appends the resolver's
    // own text, whereas the blocked-address message quotes the whole URL.
    EXPECT_EQ(unknown.error(), "Không phân giải được host nowhere.example: Name or service not known");
}

TEST(BrowserUrlResolution, AddressesAndUnparsableTextsAreNotResolved)
{
    TableResolver table;
    for (std::string const url : { "about:blank", "https://8.8.8.8/", "https://10.0.0.1/", "https://8.8.8.8./", "not a url" })
        EXPECT_TRUE(reject_url_resolving_to_blocked_host(url, table.resolver())) << url;
    EXPECT_TRUE(table.asked.empty());
}

// The hosts file answers for localhost, so this asks no name server.
TEST(BrowserUrlResolution, SystemResolverFindsLoopbackForLocalhost)
{
    auto addresses = resolve_host_with_system("localhost", 443);
    ASSERT_TRUE(addresses) << addresses.error();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(addresses->empty());
    for (auto const& address : *addresses)
        EXPECT_TRUE(address.is_loopback()) << address.to_string();
}
