/*
 * Checks the daily usage report from its calendar rules to its JSON. The day tests settle whether
 * a report is due and where its window starts; the flow tests turn one day's worker summary into
 * entries; the payload tests join the two, with one entry per day of the window. User-made flows
 * are merged into a single "custom" entry without ids, and limits and saturating counters bound
 * what is sent. The helpers at the top build summary records with predictable numbers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/telemetry.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::telemetry;

namespace {

// A text that does not parse is recorded as a failure, and the epoch day is returned so that the
// test can go on without reading an empty optional.
std::chrono::sys_days day(std::string_view text)
{
    auto parsed = parse_day(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(std::chrono::sys_days {});
}

// Every run counts as a success lasting 1,000 ms, so sums can be worked out from the run counts.
// The ULL factor makes the product 64 bits wide; 1000 * UINT32_MAX would not fit in 32.
WorkerSummaryFlow flow(std::optional<std::string> id, std::uint32_t runs, std::vector<WorkerSummaryError> errors = {})
{
    return WorkerSummaryFlow { .flow_id = std::move(id),
        .flow_name = "name",
        .runs = runs,
        .ok = runs,
        .failed = 0,
        .cancelled = 0,
        .total_duration_ms = 1000ULL * runs,
        .errors = std::move(errors) };
}

WorkerSummaryError error_of(std::string kind, std::optional<std::string> node_type, std::optional<std::string> node_id,
    std::uint32_t count)
{
    return { .error_kind = std::move(kind), .node_type = std::move(node_type), .node_id = std::move(node_id), .count = count };
}

TEST(TelemetryDays, StrictDayTexts)
{
    struct Case {
        std::string_view text;
        bool valid;
    };
    // The form is exactly YYYY-MM-DD and the date must exist: 2024 is a leap year and 2026 is not.
    // A missing zero, a trailing space or a sign in place of a digit is refused.
    for (auto const& test : std::vector<Case> { { "2026-12-13", true }, { "2024-02-29", true }, { "2026-02-29", false },
             { "2026-13-01", false }, { "2026-1-01", false }, { "2026-12-13 ", false }, { "+026-12-13", false },
             { "yesterday!", false }, { "", false } })
        EXPECT_EQ(parse_day(test.text).has_value(), test.valid) << test.text;
    EXPECT_EQ(day_text(day("2026-01-05") - std::chrono::days(5)), "2025-12-31");
}

TEST(TelemetryDays, SendingAndTheWindow)
{
    auto const today = day("2026-12-13");
    struct Case {
        std::optional<std::string> stored;
        bool send;
        std::string since;
    };
    // The window starts one day before the stored day, but no earlier than seven days before
    // today: 2026-12-10 gives 12-09, while 2026-10-01 gives 12-06.
    std::vector<Case> const cases {
        // Nothing sent yet: the last seven days.
        { std::nullopt, true, "2026-12-06" },
        // Yesterday was reported: nothing until tomorrow.
        { "2026-12-12", false, "2026-12-11" },
        // Three days ago: from the day before that, so the last reported day goes again.
        { "2026-12-10", true, "2026-12-09" },
        // A long pause: only the last seven days.
        { "2026-10-01", true, "2026-12-06" },
        // A stored text that is not a date but sorts before yesterday: the seven-day window.
        { "2026-00-00", true, "2026-12-06" },
        // A day in the future (the clock went back): no report until the calendar passes it.
        { "2027-01-01", false, "2026-12-31" },
    };
    for (auto const& test : cases) {
        // The second argument is yesterday, the last complete day. Both are texts, and the
        // YYYY-MM-DD form sorts in calendar order, so a stored text below yesterday means a report
        // is due.
        EXPECT_EQ(should_send(test.stored, "2026-12-12"), test.send) << test.stored.value_or("none");
        EXPECT_EQ(day_text(window_start(today, test.stored)), test.since) << test.stored.value_or("none");
    }
}

TEST(TelemetryFlows, SortsStoreBuiltInAndOwnFlows)
{
    // "both" is listed here and among the bundled ids, to show which of the two kinds wins.
    StoreVersions const store { { "shop-flow", "1.2.0" }, { "both", "2.0.0" } };
    BundledIds const bundled { "chatgpt-ask", "both" };
    // "mine-a" is in neither list and one flow has no id; these two count as the user's own. Their
    // click timeouts, 1 and 4, come from different nodes and must add up to 5.
    auto entries = build_day_flows(
        {
            flow("shop-flow", 3, { error_of("timeout", "click", "n1", 2) }),
            flow("mine-a", 2, { error_of("timeout", "click", "n7", 1), error_of("selector", std::nullopt, "n2", 1) }),
            flow("chatgpt-ask", 4),
            flow(std::nullopt, 1, { error_of("timeout", "click", "n9", 4), error_of("selector", "type", "n3", 1) }),
            flow("both", 5),
            flow("shop-flow", 1),
        },
        store, bundled);

    // Ordered, so the comparison also checks that the keys go out in their declared order.
    auto json = nlohmann::ordered_json::parse(json::to_json_text(entries));
    // Six flows go in and five entries come out: the two own flows merge and the other four keep
    // their order.
    ASSERT_EQ(json.size(), 5u) << json.dump();
    EXPECT_EQ(json[0].dump(), R"({"flow":"shop-flow","kind":"store","flow_version":"1.2.0","runs":3,"ok":3,"failed":0,)"
                              R"("cancelled":0,"total_duration_ms":3000,"errors":[{"error_kind":"timeout",)"
                              R"("node_type":"click","node_id":"n1","count":2}]})");
    EXPECT_EQ(json[1]["kind"], "bundled");
    EXPECT_TRUE(json[1]["flow_version"].is_null());
    // A flow that is both a store flow and a built-in one counts as a store flow.
    EXPECT_EQ(json[2]["flow"], "both");
    EXPECT_EQ(json[2]["kind"], "store");
    // The same store flow listed twice stays two entries.
    EXPECT_EQ(json[3]["flow"], "shop-flow");
    // The user's own flows become one anonymous entry at the end: counters summed, errors matched by kind and
    // node type with the node ids dropped.
    EXPECT_EQ(json[4].dump(), R"({"flow":"custom","kind":"custom","flow_version":null,"runs":3,"ok":3,"failed":0,)"
                              R"("cancelled":0,"total_duration_ms":3000,"errors":[)"
                              R"({"error_kind":"timeout","node_type":"click","node_id":null,"count":5},)"
                              R"({"error_kind":"selector","node_type":null,"node_id":null,"count":1},)"
                              R"({"error_kind":"selector","node_type":"type","node_id":null,"count":1}]})");
}

TEST(TelemetryFlows, LimitsTheCombinedErrorsAndTheEntries)
{
    std::vector<WorkerSummaryError> errors;
    // Every fifth error gets the count 100 and the others their own index, which gives both ties
    // and a clear order.
    for (std::uint32_t index = 1; index <= 25; ++index)
        errors.push_back(error_of(fmt::format("kind-{}", index), std::nullopt, std::nullopt, index % 5 == 0 ? 100 : index));
    auto combined = build_day_flows({ flow("mine", 1, errors) }, {}, {});
    ASSERT_EQ(combined.size(), 1u);
    // The five errors with count 100 come first, then 24, 23, 22, 21, 19 and so on. Leaving out
    // the multiples of five, the fifteenth of those is 7, which makes "kind-7" the twentieth and
    // last.
    ASSERT_EQ(combined[0].errors.size(), 20u);
    // Highest counts first; among equal counts the earlier error stays first.
    EXPECT_EQ(combined[0].errors[0].error_kind, "kind-5");
    EXPECT_EQ(combined[0].errors[4].error_kind, "kind-25");
    EXPECT_EQ(combined[0].errors[5].error_kind, "kind-24");
    EXPECT_EQ(combined[0].errors.back().error_kind, "kind-7");

    std::vector<WorkerSummaryFlow> many;
    BundledIds bundled;
    // Runs are 1 to 200 for the first 200 flows and 1,000 for the last one, so the flow that comes
    // last in the input has to move to the front and the one with a single run falls out.
    for (std::uint32_t index = 0; index < 201; ++index) {
        auto id = fmt::format("built-in-{}", index);
        bundled.insert(id);
        many.push_back(flow(id, index == 200 ? 1000 : index + 1));
    }
    auto entries = build_day_flows(many, {}, bundled);
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries.front().flow, "built-in-200");
    EXPECT_EQ(entries.back().runs, 2u) << "the entry with the fewest runs goes";
}

TEST(TelemetryFlows, CountersStopAtTheirLargestValue)
{
    // Neither id is known, so both flows merge into the custom entry. A plain 32-bit sum of
    // UINT32_MAX and 5 would wrap round to 4.
    auto entries = build_day_flows({ flow("a", UINT32_MAX), flow("b", 5) }, {}, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].runs, UINT32_MAX);
}

TEST(TelemetryPayload, OneEntryPerDayOfTheWindow)
{
    // One day is listed twice, and two days lie just outside the window below, one after its end
    // and one before its start.
    WorkerSummaryResponse summary { .days = {
                                        { .day = "2026-12-10", .flows = { flow("mine", 1) } },
                                        { .day = "2026-12-10", .flows = { flow("mine", 7) } },
                                        { .day = "2026-12-13", .flows = { flow("mine", 9) } },
                                        { .day = "2026-12-01", .flows = { flow("mine", 9) } },
                                    } };
    auto payload = build_payload(summary, day("2026-12-06"), day("2026-12-12"), "device", "", {}, {});
    EXPECT_EQ(payload.schema, 1);
    EXPECT_EQ(payload.os, "linux");
    EXPECT_FALSE(payload.arch.empty());
    // Both ends belong to the window, so 12-06 to 12-12 makes seven days. Days without a summary
    // are still listed, with no flows.
    ASSERT_EQ(payload.days.size(), 7u);
    EXPECT_EQ(payload.days.front().day, "2026-12-06");
    EXPECT_EQ(payload.days.back().day, "2026-12-12");
    for (auto const& reported : payload.days) {
        if (reported.day == "2026-12-10") {
            ASSERT_EQ(reported.flows.size(), 1u);
            EXPECT_EQ(reported.flows[0].runs, 7u) << "a day listed twice counts with its later entry";
        } else {
            EXPECT_TRUE(reported.flows.empty()) << reported.day;
        }
    }
    auto text = json::to_json_text(payload);
    // Just the beginning is compared, because the architecture further on depends on the machine
    // that runs the test.
    EXPECT_TRUE(text.starts_with(R"({"schema":1,"device_id":"device","app_version":"0.3.15","worker_version":"",)")) << text;
}

TEST(TelemetryPayload, BuiltInIdsAreTheJsonFileNames)
{
    TempDir folder;
    // The extension is matched with case and must come last, which leaves out "upper.JSON" and
    // "archive.json.bak". A file named just ".json" has no name before the extension and gives no
    // id.
    for (auto const* name : { "chatgpt-ask.json", "notes.txt", "upper.JSON", "archive.json.bak", ".json" })
        std::ofstream(folder.path() / name) << "{}";
    // A folder whose name ends in .json counts as well: the name decides, not the type of the
    // entry.
    std::filesystem::create_directories(folder.path() / "nested.json");
    EXPECT_EQ(bundled_flow_ids(folder.path()), (BundledIds { "chatgpt-ask", "nested" }));
    // A missing folder and an unknown one both give an empty set, so the report can still be
    // built; flows that are not in the store list then count as custom.
    EXPECT_TRUE(bundled_flow_ids(folder.path() / "missing").empty());
    EXPECT_TRUE(bundled_flow_ids(std::nullopt).empty());
}

}
