#include <gtest/gtest.h>

#include <algorithm>

#include "net/served_file_policy.h"

using namespace zolta::net;

TEST(ServedFilePolicy, SandboxesEveryTypeABrowserWouldRun)
{
    struct Case {
        char const* content_type;
        bool active;
    };
    Case const cases[] = {
        { "text/html; charset=utf-8", true },
        { "TEXT/HTML", true },
        { "application/xhtml+xml", true },
        { "image/svg+xml", true },
        { "application/xml; charset=utf-8", true },
        { "text/xml", true },
        { "application/rss+xml", true },
        { "text/javascript; charset=utf-8", true },
        { "application/javascript", true },
        { " text/html ;charset=utf-8", true },
        { "image/png", false },
        { "video/mp4", false },
        { "application/json; charset=utf-8", false },
        { "text/plain; charset=utf-8", false },
        { "application/pdf", false },
        { "application/octet-stream", false },
        { "text/htmlx", false },
    };
    for (auto const& test : cases) {
        EXPECT_EQ(is_active_content_type(test.content_type), test.active) << test.content_type;
        auto const headers = served_file_headers(test.content_type);
        ASSERT_FALSE(headers.empty());
        EXPECT_EQ(headers.front(), (std::pair<std::string, std::string>("X-Content-Type-Options", "nosniff")))
            << test.content_type;
        bool const sandboxed = std::ranges::any_of(headers, [](auto const& header) {
            return header.first == "Content-Security-Policy" && header.second.starts_with("sandbox;")
                && header.second.find("default-src 'none'") != std::string::npos;
        });
        EXPECT_EQ(sandboxed, test.active) << test.content_type;
    }
}
