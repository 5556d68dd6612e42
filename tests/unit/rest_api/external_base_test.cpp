/*
 * Checks that external_base_from_headers joins a scheme and the Host header into a base URL, and
 * returns the given fallback when the host is missing, blank or holds a byte it does not accept.
 */
#include <gtest/gtest.h>

#include "rest_api/doc_routes.h"

using zolta::rest_api::external_base_from_headers;

TEST(ExternalBase, HostAndForwardedScheme)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    // An unusable scheme falls back to http and keeps the host, whereas an unusable host gives up
    // the whole URL. From " https , http" the part before the comma is taken and trimmed to
    // "https". The lower-case header name in that row shows that case does not matter.
    std::vector<Case> const cases = {
        { "no host: fallback", {}, "https://fallback.example" },
        { "plain host keeps its port", { { "Host", "127.0.0.1:3890" } }, "http://127.0.0.1:3890" },
        { "host trimmed", { { "Host", " \thost:1 " } }, "http://host:1" },
        { "blank host: fallback", { { "Host", " " } }, "https://fallback.example" },
        { "host with another byte: fallback", { { "Host", "h\xc3\xa9" } }, "https://fallback.example" },
        { "first forwarded scheme, trimmed", { { "Host", "a.example" }, { "x-forwarded-proto", " https , http" } },
            "https://a.example" },
        { "empty forwarded scheme", { { "Host", "a" }, { "X-Forwarded-Proto", "" } }, "http://a" },
        { "only a comma", { { "Host", "a" }, { "X-Forwarded-Proto", "," } }, "http://a" },
        { "forwarded scheme with another byte", { { "Host", "a" }, { "X-Forwarded-Proto", "htt\x01p" } }, "http://a" },
    };
    for (auto const& entry : cases) {
        zolta::net::HttpHeaders headers;
        for (auto const& [name, value] : entry.headers)
            headers.emplace(name, value);
        EXPECT_EQ(external_base_from_headers(headers, "https://fallback.example"), entry.expected) << entry.name;
    }
}
