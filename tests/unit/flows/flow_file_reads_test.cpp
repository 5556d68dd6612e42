#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/document_memory.h"
#include "core/freed_memory.h"
#include "flows/flow_file_reads.h"
#include "support/calls_at_once.h"
#include "support/document_budget_limit.h"
#include "support/flow_folders_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace zolta::flows;
using namespace std::chrono_literals;

// Flow files are read under the documents' memory rule, and the readers of one version of a file at the same
// time share one reading, which goes, with what it held, when the last of them lets it go.

namespace {

class FlowFileReadsTest : public FlowFoldersFixture {
protected:
    // A flow whose steps carry `text_bytes` of text in all, members in an order no sorting would give.
    static std::string flow_text(std::size_t text_bytes, std::string_view title = "T")
    {
        std::string text = fmt::format(R"({{"title":"{}","id":"f","nodes":[)", title);
        for (std::size_t index = 0; text.size() < text_bytes; ++index)
            text += fmt::format(R"({}{{"type":"type","id":"n{}","params":{{"text":"{}"}}}})", index ? "," : "", index, std::string(200, 'x'));
        return text + "]}";
    }

    // Reads the file from `count` threads at once; each holds what it got until all have read.
    static std::vector<FlowRead<std::shared_ptr<std::string const>>> read_at_once(std::filesystem::path const& path,
        int count)
    {
        return calls_at_once(count, [&path](int) { return read_shared_flow_text(path); });
    }
};

}

TEST_F(FlowFileReadsTest, ReadersOfOneVersionOfAFlowShareOneTextAndAChangedFileIsReadAgain)
{
    auto const path = user_file("f");
    write_text(path, flow_text(64 * 1024));
    auto const first = read_at_once(path, 16);
    ASSERT_TRUE(first.front()) << first.front().error().message;
    // The compact document, members in the file's order.
    EXPECT_TRUE(first.front().value()->starts_with(R"({"title":"T","id":"f","nodes":[{"type":"type","id":"n0",)"));
    for (auto const& read : first) {
        ASSERT_TRUE(read);
        EXPECT_EQ(read->get(), first.front()->get()) << "a reader holds a text of its own";
    }

    // A new version of the file, while the old text is still held: read anew, and shared again.
    write_text(path, flow_text(64 * 1024, "Changed"));
    auto const second = read_at_once(path, 4);
    for (auto const& read : second) {
        ASSERT_TRUE(read);
        EXPECT_EQ(read->get(), second.front()->get());
        EXPECT_NE(read->get(), first.front()->get());
        EXPECT_TRUE((*read)->starts_with(R"({"title":"Changed",)"));
    }
    EXPECT_TRUE(first.front().value()->starts_with(R"({"title":"T",)"));
}

TEST_F(FlowFileReadsTest, RefusalsAreSharedAndSaySoInTheRulesOwnWords)
{
    DocumentBudgetLimit const budget(32 * 1024 * 1024);
    std::string past_rule = R"({"id":"big","nodes":[{})";
    for (int index = 1; index < 500'000; ++index)
        past_rule += ",{}";
    past_rule += "]}";
    write_text(user_file("big"), past_rule);
    write_text(user_file("broken"), "{");
    write_text(user_file("latin1"), "\"caf\xE9\"");
    // A file longer than any flow that is read, without taking the disk space.
    write_text(user_file("huge"), "");
    std::filesystem::resize_file(user_file("huge"), MAX_FLOW_FILE_BYTES + 1);

    struct Case {
        char const* id;
        FlowReadError::Step step;
        std::string message;
    };
    for (auto const& [id, step, message] : std::vector<Case> {
             { "big", FlowReadError::Step::Parse, "the document's values take too much memory" },
             { "broken", FlowReadError::Step::Parse, "" },
             { "latin1", FlowReadError::Step::Read, "stream did not contain valid UTF-8" },
             { "huge", FlowReadError::Step::Read, "the file is larger than 64 MiB" },
             { "missing", FlowReadError::Step::Read, "" },
         }) {
        SCOPED_TRACE(id);
        for (auto const& read : read_at_once(user_file(id), 3)) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().step, step);
            if (!message.empty()) {
                EXPECT_EQ(read.error().message, message);
            }
        }
    }
    EXPECT_EQ(flow_parse_failure("Parse error", "the document's values take too much memory"),
        "the document's values take too much memory");
    EXPECT_EQ(flow_parse_failure("Parse error", "syntax error"), "Parse error: syntax error");
    // A listing leaves such a file out as it does any unreadable one; the rest of the folder is listed.
    write_text(user_file("small"), R"({"title":"Small"})");
    auto const listing = list_flow_files(folders).value().flows;
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.front().id, "small");
}

TEST_F(FlowFileReadsTest, TheMemoryOfALargeTextGoesBackOnceItsLastHolderLetsItGo)
{
    auto const path = user_file("large");
    write_text(path, flow_text(2 * 1024 * 1024));
    auto held = read_shared_flow_text(path);
    ASSERT_TRUE(held) << held.error().message;
    auto also_held = read_shared_flow_text(path);

    // Counted from here: the reading itself has handed back what its parse left.
    auto given_back = std::make_shared<std::promise<void>>();
    auto first_time = std::make_shared<std::once_flag>();
    FreedMemoryReturner returner({ .quiet = 20ms, .at_most = 200ms },
        [given_back, first_time] { std::call_once(*first_time, [&] { given_back->set_value(); }); });
    auto const returned = given_back->get_future();

    held = FlowRead<std::shared_ptr<std::string const>>();
    EXPECT_EQ(returned.wait_for(scaled(300ms)), std::future_status::timeout) << "given back while a reader still holds it";
    also_held = FlowRead<std::shared_ptr<std::string const>>();
    EXPECT_EQ(returned.wait_for(EVENT_PATIENCE), std::future_status::ready);
}

TEST_F(FlowFileReadsTest, WhatAListingReadOrAWriterWroteIsNotReadAgainWhileTheFileStaysAsItIs)
{
    // While large documents hold the whole budget, a listing still shows the flows it read before and the one just
    // written; only a file it has never seen, or one changed since, must wait to be read.
    DocumentBudgetLimit const restore(8 * 1024 * 1024);
    document_budget().set_limits({ .max_bytes = 8 * 1024 * 1024, .wait = scaled(300ms) });
    // A flow of one long text: its values take no more than its text.
    auto const long_flow = [](std::string_view title) {
        return fmt::format(R"({{"title":"{}","id":"f","nodes":[{{"params":{{"text":"{}"}}}}]}})", title,
            std::string(6 * 1024 * 1024, 'x'));
    };
    write_text(user_file("seen"), long_flow("Seen"));
    auto const first = read_shared_flow_summary_members(user_file("seen"));
    ASSERT_TRUE(first) << first.error().message;

    DocumentMemory large;
    ASSERT_EQ(large.take(9 * 1024 * 1024, RoomWait::Never), Room::Granted);
    auto written = nlohmann::ordered_json::parse(long_flow("Written"));
    ASSERT_TRUE(write_flow_document(user_file("written"), written));
    write_text(user_file("unseen"), long_flow("Unseen"));

    for (auto const& [id, title] : { std::pair { "seen", "Seen" }, std::pair { "written", "Written" } }) {
        auto const summary = read_shared_flow_summary_members(user_file(id));
        ASSERT_TRUE(summary) << id << ": " << summary.error().message;
        EXPECT_EQ((*summary)->value("title", ""), title);
    }
    auto const unseen = read_shared_flow_summary_members(user_file("unseen"));
    ASSERT_FALSE(unseen) << "the test reads a file without room for it";
    EXPECT_EQ(unseen.error().message, NO_DOCUMENT_MEMORY);

    // A file changed since is read again once there is room.
    write_text(user_file("seen"), long_flow("Changed"));
    EXPECT_FALSE(read_shared_flow_summary_members(user_file("seen")));
    large.give_back(large.held());
    auto const changed = read_shared_flow_summary_members(user_file("seen"));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ((*changed)->value("title", ""), "Changed");
}
