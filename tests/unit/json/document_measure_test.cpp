#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/outside_file.h"
#include "core/unique_fd.h"
#include "json/document_measure.h"
#include "json/strict_json.h"
#include "support/document_budget_limit.h"
#include "support/small_steps_flow.h"
#include "support/temp_dir.h"

using namespace zolta;

// A document is measured before its room is taken: its text is read through without being held, and the room its
// values need is exactly what a parse within that room builds, whichever form and whatever the document.

namespace {

UniqueFd written_file(TempDir const& folder, std::string const& text)
{
    auto const path = folder / "document.json";
    std::ofstream(path, std::ios::binary) << text;
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}

TEST(DocumentMeasure, AParseWithinTheMeasuredRoomBuildsItAndNoLessRoomDoes)
{
    TempDir folder;
    struct Case {
        char const* name;
        std::string text;
    };
    std::string long_strings = R"({"id":"long","steps":[)";
    for (int step = 0; step < 50; ++step)
        long_strings += (step ? "," : "") + fmt::format(R"({{"text":"{}"}})", std::string(20'000, 'x'));
    long_strings += "]}";
    Case const cases[] = {
        { "a flow of many small steps", test::small_steps_flow("steps", 2000) },
        { "a flow of long texts", long_strings },
        { "an object of many members", [] {
             std::string text = "{";
             for (int member = 0; member < 500; ++member)
                 text += fmt::format("{}\"m{}\":{}", member ? "," : "", member, member);
             return text + "}";
         }() },
        { "a scalar", "\"just text\"" },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.name);
        for (auto form : { json::JsonForm::Generic, json::JsonForm::Ordered }) {
            auto fd = written_file(folder, tried.text);
            auto measured = json::measure_json_file(fd.get(), tried.text.size(), form);
            ASSERT_TRUE(measured) << measured.error();
            EXPECT_EQ(measured->text_bytes, tried.text.size());
            auto in_memory = json::measure_json_text(tried.text, form);
            ASSERT_TRUE(in_memory);
            EXPECT_EQ(in_memory->values_bytes, measured->values_bytes);

            json::ValuesRoom const room { measured->values_bytes };
            json::ValuesRoom const short_room { measured->values_bytes / 2 };
            if (form == json::JsonForm::Ordered) {
                EXPECT_TRUE(json::parse_ordered_request_json(tried.text, json::DuplicateKeys::LastWins, room));
                auto refused = json::parse_ordered_request_json(tried.text, json::DuplicateKeys::LastWins, short_room);
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error(), json::VALUES_PAST_ROOM);
            } else {
                EXPECT_TRUE(json::parse_request_json(tried.text, json::DuplicateKeys::LastWins, room));
                auto refused = json::parse_json_within(tried.text, json::DuplicateKeys::LastWins, short_room);
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error(), json::VALUES_PAST_ROOM);
            }
        }
    }
}

TEST(DocumentMeasure, RefusesOnlyWhatNoRoomCouldHold)
{
    TempDir folder;
    {
        // Larger than its reader's cap, whatever it holds.
        auto fd = written_file(folder, std::string(1000, ' ') + "{}");
        auto measured = json::measure_json_file(fd.get(), 100, json::JsonForm::Generic);
        ASSERT_FALSE(measured);
        EXPECT_TRUE(is_file_too_large(measured.error())) << measured.error();
    }
    {
        // A text that does not parse is measured as far as it went, its whole size for its text: its reader refuses
        // it in its own words.
        std::string const broken = R"({"a": [1, 2, 3], "b": tru)" + std::string(5000, ' ');
        auto fd = written_file(folder, broken);
        auto measured = json::measure_json_file(fd.get(), broken.size(), json::JsonForm::Ordered);
        ASSERT_TRUE(measured) << measured.error();
        EXPECT_EQ(measured->text_bytes, broken.size());
        EXPECT_GT(measured->values_bytes, 0u);
    }
    {
        // Values past the documents' rule are refused as a parse would refuse them.
        DocumentBudgetLimit const limit(8 * 1024 * 1024);
        auto const values = json::measure_json_text(test::small_steps_flow("steps", 20'000), json::JsonForm::Generic);
        ASSERT_FALSE(values);
        EXPECT_EQ(values.error(), json::VALUES_TOO_LARGE);
    }
}
