/*
 * Checks how one line of the worker's batch stream is read into a typed event, and how a progress
 * report is written for the web UI. The reader hands back either an event, whose variant follows
 * from the `type` tag, or an error text. The tests pin both sides: which alternative holds the
 * data, and the exact wording of a refusal. The last test goes the other way, joining a report
 * with a workflow id and comparing the JSON text byte for byte.
 */
#include <gtest/gtest.h>

#include <variant>

#include "json/record.h"
#include "worker/batch_events.h"

using namespace zolta;

namespace {

// Pasted as a raw object into both orderings below. It has no `error` key, so reading it also
// shows that an item may leave that key out.
constexpr std::string_view ITEM
    = R"({"index":2,"task_id":"t","status":"success","prompt":"p","image_path":"/a.png","preview_data_url":"d","logs":[]})";

}

TEST(BatchEvents, ReadsEachVariantWhereverTheTagStands)
{
    // The doubled braces are fmt escapes for single ones. The two lines differ just in whether the
    // tag comes before or after the item, and the reader must give equal events for both.
    auto item_first = read_worker_batch_stream_event(fmt::format(R"({{"type":"item","item":{}}})", ITEM));
    auto item_last = read_worker_batch_stream_event(fmt::format(R"({{"item":{},"type":"item"}})", ITEM));
    ASSERT_TRUE(item_first) << item_first.error();
    ASSERT_TRUE(item_last) << item_last.error();
    EXPECT_EQ(*item_first, *item_last);
    // get_if yields null for another alternative, so a wrong variant fails at the assertion below
    // instead of throwing.
    auto const* item = std::get_if<WorkerBatchStreamEvent::Item>(&item_first->value);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->item.index, 2u);

    // The unknown `extra` key is skipped. `index` is an explicit null and `prompt` is absent, and
    // both must come out as an empty optional.
    auto progress = read_worker_batch_stream_event(
        R"({"type":"progress","extra":[1],"progress":{"stage":"open","detail":"Opening","status":"running","profile_dir":"/p","index":null}})");
    ASSERT_TRUE(progress) << progress.error();
    auto const& report = std::get<WorkerBatchStreamEvent::Progress>(progress->value).progress;
    EXPECT_FALSE(report.index);
    EXPECT_FALSE(report.prompt);

    auto complete = read_worker_batch_stream_event(R"({"type":"complete","result":{"batch_id":"b","results":[]}})");
    ASSERT_TRUE(complete) << complete.error();
    EXPECT_TRUE(std::get<WorkerBatchStreamEvent::Complete>(complete->value).result.results.empty());

    // 65535 is the largest value a u16 holds; the refusal table below takes 65536 as the first
    // value too large.
    auto error = read_worker_batch_stream_event(R"({"type":"error","detail":"quota","status_code":65535})");
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ(std::get<WorkerBatchStreamEvent::Error>(error->value),
        (WorkerBatchStreamEvent::Error { "quota", 65535 }));
}

TEST(BatchEvents, RefusesBrokenLines)
{
    struct Case {
        std::string line;
        std::string error;
    };
    // Each row breaks one rule, and the texts are compared exactly. Tags are case-sensitive, so
    // `Item` is unknown. A repeated key is refused even when both values agree. An index of 1.5 is
    // reported although the item's other keys are missing as well, so a bad value is named before
    // an absent field.
    Case const cases[] = {
        { R"({"item":{}})", "missing field `type`" },
        { R"({"type":"Item","item":{}})",
            "unknown variant `Item`, expected one of `item`, `progress`, `complete`, `error`" },
        { R"({"type":5})", "invalid type: integer `5`, expected variant identifier" },
        { R"({"type":"error","type":"error","detail":"d","status_code":1})", "duplicate field `type`" },
        { R"("item")", "invalid type: string \"item\", expected internally tagged enum WorkerBatchStreamEvent" },
        { R"(null)", "invalid type: null, expected internally tagged enum WorkerBatchStreamEvent" },
        { R"({"type":"error","detail":"d"})", "missing field `status_code`" },
        { R"({"type":"error","detail":"d","status_code":65536})", "invalid value: integer `65536`, expected u16" },
        { R"({"type":"error","detail":"d","status_code":-1})", "invalid value: integer `-1`, expected u16" },
        { R"({"type":"error","detail":"d","status_code":500.0})", "invalid type: floating point `500.0`, expected u16" },
        { R"({"type":"error","detail":"d","detail":"d","status_code":1})", "duplicate field `detail`" },
        { R"({"type":"progress","progress":{"stage":"s","detail":"d","status":"x"}})", "missing field `profile_dir`" },
        { R"({"type":"progress"})", "missing field `progress`" },
        { R"({"type":"complete","result":{"batch_id":"b"}})", "missing field `results`" },
        { R"({"type":"item","item":{"index":1.5}})", "invalid type: floating point `1.5`, expected u64" },
    };
    for (auto const& entry : cases) {
        auto event = read_worker_batch_stream_event(entry.line);
        // An accepted line has no error to compare, so it is recorded as a failure and the loop
        // goes on to the remaining rows.
        if (event) {
            ADD_FAILURE() << "accepted: " << entry.line;
            continue;
        }
        EXPECT_EQ(event.error(), entry.error) << entry.line;
    }
    // An unclosed object, text after a complete object, and empty input. Just the refusal is
    // checked here, since the wording of a syntax error is not part of the rule.
    for (std::string_view malformed : { R"({"type":"error")", R"({"type":"error","detail":"d","status_code":1} x)", "" })
        EXPECT_FALSE(read_worker_batch_stream_event(malformed)) << malformed;
}

TEST(BatchEvents, ProgressForTheWebUi)
{
    // The fields are filled by position: the two empty optionals are the index and the prompt, and
    // the profile directory comes last.
    WorkerWorkflowProgressResponse report { "open", "Opening", "running", std::nullopt, std::nullopt, "/p/p1" };
    // The report has no workflow id of its own, so the caller supplies it. Empty optionals are
    // written as null, not dropped, which keeps the set of keys the same for each report.
    auto event = make_runtime_progress_event(report, "whisk-default");
    EXPECT_EQ(json::to_json_text(event),
        R"({"stage":"open","detail":"Opening","status":"running","index":null,"prompt":null,"workflowId":"whisk-default",)"
        R"("profileDir":"/p/p1"})");

    report.index = 3;
    report.prompt = "a cat";
    EXPECT_EQ(json::to_json_text(make_runtime_progress_event(report, "w")),
        R"({"stage":"open","detail":"Opening","status":"running","index":3,"prompt":"a cat","workflowId":"w",)"
        R"("profileDir":"/p/p1"})");
}
