/*
 * Checks that setting a header leaves one entry per name whatever its case, and that a JSON body
 * brings its content type along.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

using namespace zolta;

TEST(HttpRequest, SetHeaderReplacesTheSameNameInAnyCase)
{
    zolta::HttpRequest request;
    request.set_header("Content-Type", "text/plain");
    request.set_header("X-Other", "1");
    request.set_header("content-type", "application/json");
    // The old entry goes and the new one is appended, so X-Other moves up to index 0.
    ASSERT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers[0].name, "X-Other");
    EXPECT_EQ(request.headers[1].name, "content-type");
    EXPECT_EQ(request.headers[1].value, "application/json");
}

TEST(HttpRequest, JsonBodyIsCompactWithInvalidTextReplaced)
{
    zolta::HttpRequest request;
    request.set_json_body({ { "b", 1 }, { "a", "x\xFFy" } });
    ASSERT_TRUE(request.body.has_value());
    // Members are written in key order, not as listed.
    EXPECT_EQ(*request.body, "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, "Content-Type");
    EXPECT_EQ(request.headers[0].value, "application/json");
}
