/*
 * Checks that parse_prompts_from_text cuts text at empty lines, trims each piece and drops pieces
 * left blank.
 */
#include <gtest/gtest.h>

#include "state/prompt_list.h"

using zolta::helpers::parse_prompts_from_text;

TEST(PromptList, SplitsAtEmptyLinesOnly)
{
    struct Case {
        std::string_view text;
        std::vector<std::string> prompts;
    };
    // In the sixth case CRLF counts as LF, giving "a\r\n\nb\nc\r"; the cut at "\n\n" and the trim
    // then leave "a" and "b\nc".
    std::vector<Case> const cases {
        { "a\r\n\r\nb", { "a", "b" } },
        { "a\n\n\n\nb", { "a", "b" } },
        { "a\nb", { "a\nb" } },
        { "a\n \nb", { "a\n \nb" } },
        { "a\r\rb", { "a\r\rb" } },
        { "a\r\r\n\r\nb\r\nc\r", { "a", "b\nc" } },
        { "\r\n\r\na\r\n\r\n\r\n", { "a" } },
        { "  a  \n\n\t b\u00a0", { "a", "b" } },
        { "", {} },
        { " \n\n \n", {} },
    };
    for (auto const& item : cases)
        EXPECT_EQ(parse_prompts_from_text(item.text), item.prompts) << item.text;
}
