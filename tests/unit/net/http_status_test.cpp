/*
 * Checks the text form of a status code and the range that counts as success.
 */
#include <gtest/gtest.h>

#include "net/http_status.h"

using namespace zolta;

TEST(HttpStatus, TextIsTheNumberAndTheStandardPhrase)
{
    struct Case {
        int status;
        char const* text;
    };
    // A number without a standard phrase is kept and followed by a fixed placeholder. 299 is such
    // a number, although the next test counts it as a success.
    Case const cases[] = {
        { 200, "200 OK" },
        { 204, "204 No Content" },
        { 401, "401 Unauthorized" },
        { 404, "404 Not Found" },
        { 422, "422 Unprocessable Entity" },
        { 429, "429 Too Many Requests" },
        { 500, "500 Internal Server Error" },
        { 503, "503 Service Unavailable" },
        { 499, "499 <unknown status code>" },
        { 299, "299 <unknown status code>" },
        { 999, "999 <unknown status code>" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(http_status_text(entry.status), entry.text);
}

TEST(HttpStatus, SuccessIsTwoHundredToTwoNinetyNine)
{
    // Both edges are tried from either side: 199 and 200, then 299 and 300.
    EXPECT_FALSE(is_success_status(199));
    EXPECT_TRUE(is_success_status(200));
    EXPECT_TRUE(is_success_status(299));
    EXPECT_FALSE(is_success_status(300));
    EXPECT_FALSE(is_success_status(404));
}
