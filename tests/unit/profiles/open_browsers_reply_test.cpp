#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/profile_browsers.h"

using namespace zolta;

namespace {

constexpr char const* ENTRY = R"({"profileId": "p1", "browserType": "cloak", "headless": false, "tabs": 1, "busy": 0, "agentTabs": 2})";

std::string reply_with(std::string const& members) { return "{" + members + "}"; }

}

// Only the entries are records: a key given twice inside one refuses the list; anywhere else the last value
// counts, as in every lenient reading of a worker reply.
TEST(OpenBrowsersReply, RefusesRepeatedKeysOnlyInsideTheEntries)
{
    OpenBrowserInfo const listed { .profile_id = "p1", .browser_type = "cloak", .headless = false, .tabs = 1, .busy = 0,
        .agent_tabs = 2 };
    struct Case {
        std::string body;
        std::optional<std::vector<OpenBrowserInfo>> listed; // nothing: refused
    };
    std::vector<Case> const cases {
        { reply_with(R"("x": 1, "x": 2, "browsers": [])"), std::vector<OpenBrowserInfo> {} },
        { reply_with(std::string(R"("x": 1, "browsers": [)") + ENTRY + R"(], "x": 2)"), std::vector { listed } },
        // The last "browsers" is the list; the first one's entries no longer count, a repeat in them included.
        { reply_with(R"("browsers": [{"tabs": 1, "tabs": 2}], "browsers": [)" + std::string(ENTRY) + "]"),
            std::vector { listed } },
        { reply_with(std::string(R"("browsers": [)") + ENTRY + R"(], "browsers": [{"tabs": 1, "tabs": 2}])"),
            std::nullopt },
        // A member the entry does not read is skipped with whatever repeats inside it.
        { reply_with(R"("browsers": [{"profileId": "p1", "browserType": "cloak", "headless": false, "tabs": 1, )"
                     R"("busy": 0, "agentTabs": 2, "extra": {"a": 1, "a": 2}}])"),
            std::vector { listed } },
        { reply_with(R"("browsers": [{"profileId": "a", "profileId": "b", "browserType": "cloak", "headless": false, )"
                     R"("tabs": 1, "busy": 0, "agentTabs": 2}])"),
            std::nullopt },
        { reply_with(std::string(R"("browsers": [)") + ENTRY + R"(, {"profile_id": "a", "profile_id": "b"}])"),
            std::nullopt },
    };
    for (auto const& test : cases) {
        auto read = read_open_browsers_reply(test.body);
        if (test.listed) {
            ASSERT_TRUE(read) << test.body << ": " << read.error();
            EXPECT_EQ(*read, *test.listed) << test.body;
        } else {
            ASSERT_FALSE(read) << test.body;
            EXPECT_TRUE(read.error().starts_with("Không đọc được danh sách browser: duplicate field `"))
                << test.body << ": " << read.error();
        }
    }
}
