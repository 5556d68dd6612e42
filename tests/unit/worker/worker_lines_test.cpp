#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/strict_json.h"
#include "worker/worker_lines.h"

using namespace zolta;

// A worker passing on text it scraped may cut a surrogate pair in two: its escape reads as U+FFFD, as invalid
// UTF-8 does, and every other escape stays as it was.
TEST(WorkerLines, ALoneSurrogateEscapeReadsAsTheReplacementCharacter)
{
    struct Case {
        char const* name;
        std::string text;
        std::optional<std::string> replaced;
    };
    std::vector<Case> const cases = {
        { "a high surrogate alone", R"("a\ud800b")", R"("a\ufffdb")" },
        { "a low surrogate alone", R"("\udc00")", R"("\ufffd")" },
        { "written in capitals", R"("\uD800")", R"("\ufffd")" },
        { "a high surrogate before another escape", R"("\ud800\u0041")", R"("\ufffd\u0041")" },
        { "a high surrogate before a whole pair", R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")" },
        { "a pair cut at the end of the text", R"("\ud83d)", R"("\ufffd)" },
        { "after an escaped backslash", R"("\\\ud800")", R"("\\\ufffd")" },
        { "a whole pair", R"("\ud83d\ude00")", std::nullopt },
        { "an escaped backslash before the letters of an escape", R"("\\ud800")", std::nullopt },
        { "an escape too short to be one", R"("\ud8")", std::nullopt },
        { "no escape at all", R"({"a": [1, 2]})", std::nullopt },
    };
    for (auto const& entry : cases) {
        EXPECT_EQ(json::replace_lone_surrogate_escapes(entry.text), entry.replaced) << entry.name;
    }

    auto line = parse_worker_json(R"({"type":"flow_output","output":"scraped \ud800 text"})");
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->at("output"), "scraped \xEF\xBF\xBD text");
    auto ordered = parse_worker_json_ordered(R"({"output":"\udfff","type":"flow_output"})");
    ASSERT_TRUE(ordered) << ordered.error();
    EXPECT_EQ(ordered->at("output"), "\xEF\xBF\xBD");
    EXPECT_EQ(ordered->begin().key(), "output");
}

// A line the reader refuses though it is JSON (nested past the worker's room, or holding a number beyond a
// double) ends its run; text that is no JSON at all is passed over as before.
TEST(WorkerLines, OnlyLinesPastTheWorkersRoomEndTheirRun)
{
    struct Case {
        std::string line;
        bool ends_the_run;
    };
    std::vector<Case> const cases = {
        { R"({"type":"flow_output","output":1e400})", true },
        { R"({"type":"flow_output","output":[-1e999]})", true },
        { R"({"type":"flow_output","output":)" + std::string(400, '9') + "}", true },
        { std::string(WORKER_JSON_MAX_DEPTH + 1, '[') + std::string(WORKER_JSON_MAX_DEPTH + 1, ']'), true },
        { "this line is not JSON", false },
        { R"({"type":"flow_output","output":)", false },
    };
    for (auto const& entry : cases) {
        auto parsed = parse_worker_json(entry.line);
        ASSERT_FALSE(parsed) << entry.line;
        EXPECT_EQ(is_past_worker_room(parsed.error()), entry.ends_the_run) << entry.line << ": " << parsed.error();
    }
    EXPECT_EQ(parse_worker_json(R"([1e400])").error(), "number overflow parsing '1e400'");
    EXPECT_TRUE(parse_worker_json(R"([1.7976931348623157e308])"));
}
