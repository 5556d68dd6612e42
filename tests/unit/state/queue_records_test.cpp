/*
 * Covers the queue's JSON records and the repair of stored tasks. The first tests pin how tasks,
 * snapshots and requests are read and written, including the exact error for broken input. The
 * later ones pass tasks to normalize_queue_tasks together with a load time and check what comes
 * back: interrupted tasks return to the queue, status words, texts, profile lists and times are
 * tidied, and the log is cut to its limit. The helpers build a full task, a minimal one and a JSON
 * text with one extra member, so that a test changes only what it is about.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "state/queue_records.h"
#include "unit/json/golden.h"

using namespace zolta;
using record_tests::expect_refusals;
using record_tests::golden;
using record_tests::Refusal;

namespace {

// Sets every member except error, which therefore appears as null in the golden file. The line
// break inside input_text makes the round trip cover escaping as well.
QueueTaskRecord full_task()
{
    QueueTaskRecord task;
    task.id = "qt-1700000000000-3";
    task.workflow_id = "chatgpt-ask";
    task.workflow_name = "Ask ChatGPT";
    task.input_text = "line one\nline two";
    task.status = "completed";
    task.created_at = 1700000000000;
    task.updated_at = 1700000009000;
    task.started_at = 1700000001000;
    task.finished_at = 1700000009000;
    task.profile_ids = { "p1", "p2" };
    task.profile_names = { "One", "Two" };
    task.profile_id = "p1";
    task.profile_name = "One";
    task.style_hint = "watercolor";
    task.manual_login_timeout_sec = 90;
    task.save_dir = "/home/user/out";
    task.reference_image_path = "/r/general.png";
    task.reference_title_image_path = "/r/title.png";
    task.reference_scene_image_path = "/r/scene.png";
    task.reference_style_image_path = "/r/style.png";
    task.detail = "Done.";
    task.result = nlohmann::json::parse(R"({"images":["/home/user/out/a.png"],"answer":"42"})");
    task.logs = {
        { 1700000000000, "info", "queued", "Task added to queue." },
        { 1700000009000, "info", "completed", "Done." },
    };
    return task;
}

// The seven required keys and nothing else.
QueueTaskRecord stored_task(std::string status, std::uint64_t created_at = 100, std::uint64_t updated_at = 200)
{
    QueueTaskRecord task;
    task.id = "qt-1-1";
    task.workflow_id = "w";
    task.workflow_name = "W";
    task.input_text = "x";
    task.status = std::move(status);
    task.created_at = created_at;
    task.updated_at = updated_at;
    return task;
}

// Repairs a single task. at() throws if the repair returned an empty list, so a dropped task fails
// the test. The default load time of 1000 is later than the 100 and 200 that stored_task uses by
// default.
QueueTaskRecord repaired(QueueTaskRecord task, std::int64_t now = 1000)
{
    return normalize_queue_tasks({ std::move(task) }, now).at(0);
}

constexpr std::string_view REQUIRED_KEYS
    = R"("id":"t","workflowId":"w","workflowName":"W","inputText":"x","status":"queued","createdAt":1,"updatedAt":2)";

// Doubled braces are literal ones in a format string. The member is added behind the required
// keys, so naming one of those keys again, such as status, builds a duplicate.
std::string task_with(std::string_view member)
{
    return fmt::format("{{{},{}}}", REQUIRED_KEYS, member);
}

}

TEST(QueueRecords, FullTaskMatchesGoldenFileAndRoundTrips)
{
    auto task = full_task();
    EXPECT_EQ(json::to_json_text(task, json::JsonStyle::Pretty), golden("queue_task_full.json"));
    auto read = json::parse_record<QueueTaskRecord>(golden("queue_task_full.json"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, task);
}

TEST(QueueRecords, MinimalTaskWritesAllTwentyFourKeys)
{
    // An explicit null for startedAt is read as absent, the same as leaving the key out.
    auto task = json::parse_record<QueueTaskRecord>(fmt::format("{{{},\"startedAt\":null}}", REQUIRED_KEYS));
    ASSERT_TRUE(task) << task.error();
    EXPECT_TRUE(task->logs.empty());
    EXPECT_TRUE(task->profile_ids.empty());
    EXPECT_EQ(json::to_json_text(*task),
        R"({"id":"t","workflowId":"w","workflowName":"W","inputText":"x","status":"queued","createdAt":1,)"
        R"("updatedAt":2,"startedAt":null,"finishedAt":null,"profileIds":[],"profileNames":[],"profileId":null,)"
        R"("profileName":null,"styleHint":null,"manualLoginTimeoutSec":null,"saveDir":null,"referenceImagePath":null,)"
        R"("referenceTitleImagePath":null,"referenceSceneImagePath":null,"referenceStyleImagePath":null,"detail":null,)"
        R"("error":null,"result":null,"logs":[]})");
}

TEST(QueueRecords, RefusesBrokenTasks)
{
    // A list may be missing but not null, unlike the optional times. The result member holds
    // free-form JSON, yet a repeated key inside it still refuses the whole task, so the duplicate
    // check reaches below the declared fields.
    Refusal const cases[] = {
        { R"({"id":"t","workflowId":"w","workflowName":"W","inputText":"x","createdAt":1,"updatedAt":2})",
            "missing field `status`" },
        { R"({"id":"t","workflowId":"w","workflowName":"W","inputText":"x","status":"queued","createdAt":1})",
            "missing field `updatedAt`" },
        { task_with(R"("startedAt":-1)"), "invalid value: integer `-1`, expected u64" },
        { task_with(R"("finishedAt":1.5)"), "invalid type: floating point `1.5`, expected u64" },
        { task_with(R"("manualLoginTimeoutSec":"90")"), "invalid type: string \"90\", expected u64" },
        { task_with(R"("profileIds":null)"), "invalid type: null, expected a sequence" },
        { task_with(R"("logs":[{"timestamp":1,"level":"info","stage":"queued"}])"), "missing field `detail`" },
        { task_with(R"("logs":[{"timestamp":1,"level":"info","level":"info","stage":"s","detail":"d"}])"),
            "duplicate field `level`" },
        { task_with(R"("status":"queued")"), "duplicate field `status`" },
        { task_with(R"("result":{"a":1,"a":2})"), "duplicate field `a`" },
    };
    expect_refusals<QueueTaskRecord>(cases);
}

TEST(QueueRecords, SnapshotWritesAbsentRunningTaskAsNull)
{
    QueueSnapshot snapshot { .items = {}, .running_task_id = std::nullopt, .open_browser_profile_ids = { "p1" } };
    EXPECT_EQ(json::to_json_text(snapshot), R"({"items":[],"runningTaskId":null,"openBrowserProfileIds":["p1"]})");
}

TEST(QueueRecords, SaveRequestAndMoveRequest)
{
    // The inputText key is required, but its text may be empty: presence is checked here, not
    // content.
    auto minimal = json::read_record<SaveQueueTaskRequest>(nlohmann::json::parse(R"({"workflowId":"w","inputText":""})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->profile_ids.empty());
    EXPECT_FALSE(minimal->profile_id);

    Refusal const cases[] = {
        { R"({"workflowId":"w"})", "missing field `inputText`" },
        { R"({"workflowId":"w","inputText":"x","profileIds":["p1",null]})", "invalid type: null, expected a string" },
        { R"({"workflowId":"w","inputText":"x","manualLoginTimeoutSec":90.0})",
            "invalid type: floating point `90.0`, expected u64" },
        { R"({"workflowId":"w","inputText":"x","inputText":"x"})", "duplicate field `inputText`" },
    };
    expect_refusals<SaveQueueTaskRequest>(cases);

    // The unknown key is ignored, while a negative index must be refused and not wrap to a huge
    // unsigned position.
    EXPECT_EQ(json::parse_record<QueueTaskMoveRequest>(R"({"newIndex":3,"other":true})")->new_index, 3u);
    Refusal const moves[] = {
        { R"({})", "missing field `newIndex`" },
        { R"({"newIndex":-1})", "invalid value: integer `-1`, expected u64" },
        { R"({"newIndex":"1"})", "invalid type: string \"1\", expected u64" },
    };
    expect_refusals<QueueTaskMoveRequest>(moves);
}

TEST(QueueProfileIds, TrimsDropsRepeatsAndPutsTheSingleIdLast)
{
    struct Case {
        std::vector<std::string> list;
        std::optional<std::string> single;
        std::vector<std::string> expected;
    };
    // In the first case " p1 " is trimmed to p1, the empty entry is dropped, p2 is kept, the
    // second p1 is a repeat, and the single id p3 goes last. Trimming also takes the wide spaces
    // U+3000 and U+00A0, so the last entry of the fourth case is a repeat of p1. Letter case
    // counts, which keeps P1 and p1 apart.
    Case const cases[] = {
        { { " p1 ", "", "p2", "p1" }, "p3", { "p1", "p2", "p3" } },
        { {}, "  ", {} },
        { { "p2" }, " p1", { "p2", "p1" } },
        { { "P1", "p1", "\u3000p1\u00a0" }, std::nullopt, { "P1", "p1" } },
        { { "p1" }, "p1", { "p1" } },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(normalize_queue_profile_ids(entry.list, entry.single), entry.expected);
}

TEST(QueueRepair, RunningTaskReturnsToTheQueue)
{
    // The status is recognised after trimming and ignoring case. The traces of the interrupted
    // run, namely both times, the error and the result, must all go, or the task would wait in the
    // queue looking partly finished.
    auto task = stored_task(" Running ");
    task.started_at = 150;
    task.finished_at = 160;
    task.error = "boom";
    task.result = { { "x", 1 } };
    task.detail = "Running step 2";
    auto fixed = repaired(task, 1000);
    EXPECT_EQ(fixed.status, "queued");
    EXPECT_FALSE(fixed.started_at);
    EXPECT_FALSE(fixed.finished_at);
    EXPECT_FALSE(fixed.error);
    EXPECT_TRUE(fixed.result.is_null());
    EXPECT_EQ(fixed.detail, "Task was restored after app restart and returned to queue.");
    ASSERT_EQ(fixed.logs.size(), 1u);
    // The added log entry carries the load time passed in, not a stored time.
    EXPECT_EQ(fixed.logs[0],
        (QueueTaskLogEntry { 1000, "info", "restored", "Task was restored after app restart and returned to queue." }));

    // A task caught while stopping is treated like a running one: it is queued again, with a
    // single log entry.
    EXPECT_EQ(repaired(stored_task("STOPPING")).status, "queued");
    EXPECT_EQ(repaired(stored_task("STOPPING")).logs.size(), 1u);
}

TEST(QueueRepair, StatusWords)
{
    struct Case {
        std::string stored;
        std::string loaded;
    };
    Case const cases[] = {
        { "PENDING", "pending" },
        { " Completed\t", "completed" },
        { "error", "error" },
        { "Stopped", "stopped" },
        { "paused", "queued" },
        { "", "queued" },
    };
    // A known word is only trimmed and lowercased, and an unknown or empty one falls back to
    // queued. Neither counts as a restore, so no log entry is added and the detail stays, unlike
    // for a running task.
    for (auto const& entry : cases) {
        auto task = stored_task(entry.stored);
        task.detail = "kept";
        auto fixed = repaired(task);
        EXPECT_EQ(fixed.status, entry.loaded) << entry.stored;
        EXPECT_TRUE(fixed.logs.empty()) << entry.stored;
        EXPECT_EQ(fixed.detail, "kept") << entry.stored;
    }
}

TEST(QueueRepair, LogKeepsTheNewestEntries)
{
    auto task = stored_task("running");
    // The log starts exactly full. The restore entry makes it one too long, so "entry 0" is
    // dropped from the front, "entry 1" becomes the first and the new entry stays last.
    for (std::uint64_t index = 0; index < QUEUE_TASK_LOG_LIMIT; ++index)
        task.logs.push_back({ index, "info", "s", fmt::format("entry {}", index) });
    auto fixed = repaired(task);
    ASSERT_EQ(fixed.logs.size(), QUEUE_TASK_LOG_LIMIT);
    EXPECT_EQ(fixed.logs.front().detail, "entry 1");
    EXPECT_EQ(fixed.logs.back().stage, "restored");

    // A completed task gets no restore entry, so only the cut is at work: of the entries 0 to 129
    // the first one kept is 10, which leaves 120.
    auto long_log = stored_task("completed");
    for (std::uint64_t index = 0; index < 130; ++index)
        long_log.logs.push_back({ index, "info", "s", fmt::format("entry {}", index) });
    auto capped = repaired(long_log);
    ASSERT_EQ(capped.logs.size(), QUEUE_TASK_LOG_LIMIT);
    EXPECT_EQ(capped.logs.front().detail, "entry 10");
    EXPECT_EQ(capped.logs.back().detail, "entry 129");
}

TEST(QueueRepair, Times)
{
    // A stored time of zero counts as unset and takes the load time.
    auto fresh = repaired(stored_task("queued", 0, 0), 5000);
    EXPECT_EQ(fresh.created_at, 5000u);
    EXPECT_EQ(fresh.updated_at, 5000u);

    // A non-zero creation time is kept, while the update time becomes the latest of creation,
    // stored update and load time: 100, 200 and 5000 give 5000. In the last case below the clock
    // is left out, so 300 and 200 give 300 and the update never lies before the creation.
    auto old = repaired(stored_task("queued", 100, 200), 5000);
    EXPECT_EQ(old.created_at, 100u);
    EXPECT_EQ(old.updated_at, 5000u);

    // A stored time later than the load time wins.
    EXPECT_EQ(repaired(stored_task("queued", 100, 9000), 5000).updated_at, 9000u);
    // A clock before the epoch takes no part.
    EXPECT_EQ(repaired(stored_task("queued", 300, 200), -1).updated_at, 300u);
}

TEST(QueueRepair, ProfileListsAndNames)
{
    auto task = stored_task("queued");
    // The ids become p1, p2, p3, with the single id added last. The single id is then set to the
    // first of the list, so the stored p3 gives way to p1. Of the names, the blank one is dropped
    // and the rest cut to the number of ids, which removes "Four".
    task.profile_ids = { " p1 ", "", "p2", "p1" };
    task.profile_id = "p3";
    task.profile_names = { " One ", " ", "Two", "Three", "Four" };
    auto fixed = repaired(task);
    EXPECT_EQ(fixed.profile_ids, (std::vector<std::string> { "p1", "p2", "p3" }));
    EXPECT_EQ(fixed.profile_id, "p1");
    EXPECT_EQ(fixed.profile_names, (std::vector<std::string> { "One", "Two", "Three" }));
    EXPECT_EQ(fixed.profile_name, "One");

    // Names mean nothing without ids, so both the list and the single name are cleared.
    auto no_ids = stored_task("queued");
    no_ids.profile_names = { "One" };
    no_ids.profile_name = "One";
    auto cleared = repaired(no_ids);
    EXPECT_TRUE(cleared.profile_names.empty());
    EXPECT_FALSE(cleared.profile_name);
    EXPECT_FALSE(cleared.profile_id);

    // With an empty name list the trimmed single name becomes its only entry. The list may thus be
    // shorter than the ids, so the two can't be assumed to have equal length.
    auto single_name = stored_task("queued");
    single_name.profile_ids = { "p1", "p2" };
    single_name.profile_name = "  Main  ";
    auto named = repaired(single_name);
    EXPECT_EQ(named.profile_names, (std::vector<std::string> { "Main" }));
    EXPECT_EQ(named.profile_name, "Main");
}

TEST(QueueRepair, TextsAndIds)
{
    auto task = stored_task("queued");
    // A blank id is replaced by "qt-" and the load time, here qt-7000.
    task.id = " \t ";
    task.workflow_id = "  chatgpt-ask ";
    task.workflow_name = "\u00a0Ask ";
    // The prompt is the user's own text, so only CRLF is changed, to LF. Outer spaces and a lone
    // carriage return stay, while the other texts are trimmed and blank optional ones become
    // absent.
    task.input_text = "  one\r\ntwo\r\nthree\r  ";
    task.style_hint = "  ";
    task.save_dir = " /out ";
    task.reference_style_image_path = "";
    task.detail = " d ";
    task.error = "\n";
    auto fixed = repaired(task, 7000);
    EXPECT_EQ(fixed.id, "qt-7000");
    EXPECT_EQ(fixed.workflow_id, "chatgpt-ask");
    EXPECT_EQ(fixed.workflow_name, "Ask");
    EXPECT_EQ(fixed.input_text, "  one\ntwo\nthree\r  ");
    EXPECT_FALSE(fixed.style_hint);
    EXPECT_EQ(fixed.save_dir, "/out");
    EXPECT_FALSE(fixed.reference_style_image_path);
    EXPECT_EQ(fixed.detail, "d");
    EXPECT_FALSE(fixed.error);

    // An id that isn't blank keeps its spaces, unlike the workflow id.
    auto spaced = stored_task("queued");
    spaced.id = " qt-1-1 ";
    EXPECT_EQ(repaired(spaced).id, " qt-1-1 ");
}

TEST(QueueRepair, KeepsListOrderAndCount)
{
    // The running task sits in the middle, so moving restored tasks to either end would show.
    std::vector<QueueTaskRecord> tasks { stored_task("queued"), stored_task("running"), stored_task("error") };
    tasks[0].id = "a";
    tasks[1].id = "b";
    tasks[2].id = "c";
    auto fixed = normalize_queue_tasks(tasks, 10);
    ASSERT_EQ(fixed.size(), 3u);
    EXPECT_EQ(fixed[0].id, "a");
    EXPECT_EQ(fixed[1].id, "b");
    EXPECT_EQ(fixed[2].id, "c");
}
