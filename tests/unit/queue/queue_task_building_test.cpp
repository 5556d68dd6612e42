/*
 * Checks how a save request becomes a queue task record and how that record is later turned into a
 * retry request or run parameters. Building trims and validates the request, resolves profile
 * names against the saved settings and writes the first log entry. The remaining tests cover the
 * helpers around the record: splitting input into lines, summarising profiles, and appending to a
 * log of bounded length. Tests that need saved profiles or workflows use the shared fixture, and
 * the others call the helpers directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue_task_building.h"
#include "support/queue_fixture.h"

using namespace zolta;

namespace {

class QueueTaskBuildingTest : public QueueFixture {
protected:
    // The id and the creation time are passed in as fixed values, so tests can compare them
    // exactly. The update time is not passed in, so tests only check that it is set.
    Result<QueueTaskRecord> build(SaveQueueTaskRequest const& save)
    {
        return build_queue_task_record(*state, "qt-1-1", 1234, save);
    }

    // A failed build is reported with its error and yields an empty record, so the test goes on to
    // its other checks without reading a missing value.
    QueueTaskRecord must_build(SaveQueueTaskRequest const& save)
    {
        auto built = build(save);
        EXPECT_TRUE(built) << built.error();
        return built ? *built : QueueTaskRecord {};
    }
};

TEST_F(QueueTaskBuildingTest, RefusalsComeInCheckOrder)
{
    add_profile("p1", "One");
    struct Case {
        char const* label;
        SaveQueueTaskRequest save;
        std::string expected;
    };
    auto with_save_dir = [](SaveQueueTaskRequest save, std::string dir) {
        save.save_dir = std::move(dir);
        return save;
    };
    // Each request is refused with one exact message. The first has both a blank workflow and a
    // blank input, so its message shows which check comes first. Messages quote the trimmed value,
    // as with " nope " and " p9 ".
    std::vector<Case> const cases = {
        { "blank workflow before a blank input", request(" \t ", ""), "Workflow is required." },
        { "unknown workflow", request(" nope ", "x"), "Workflow not found: nope" },
        { "blank lines for a workflow that needs input", request("flow-a", " \r\n \n\t"),
            "Input cannot be empty for this workflow." },
        { "unknown profile after trimming", request("flow-a", "x", { " p9 " }), "Profile not found: p9" },
        { "second profile unknown", request("flow-a", "x", { "p1" }, "p8"), "Profile not found: p8" },
        { "save folder climbing out", with_save_dir(request("flow-a", "x"), "out/../../etc"),
            "Path must not contain '..' (directory traversal not allowed)" },
        { "save folder the system would cut at a NUL byte",
            with_save_dir(request("flow-a", "x"), std::string("/tmp/out\0/../etc", 16)),
            "Invalid saveDir: the path holds a NUL byte, which no file name can hold" },
        { "reference picture the system would cut at a NUL byte",
            [&] {
                auto save = request("flow-a", "x");
                // The length is given because a plain literal would end at the NUL byte: 10
                // characters before it, the NUL itself and 3 after it make 14. The save folder
                // case counts 8, 1 and 7 to reach 16.
                save.reference_style_image_path = std::string("/tmp/a.png\0.sh", 14);
                return save;
            }(),
            "Invalid referenceStyleImagePath: the path holds a NUL byte, which no file name can hold" },
    };
    for (auto const& test : cases) {
        auto built = build(test.save);
        ASSERT_FALSE(built) << test.label;
        EXPECT_EQ(built.error(), test.expected) << test.label;
    }
    EXPECT_TRUE(queue_ids().empty());
}

TEST_F(QueueTaskBuildingTest, BuildsAQueuedTaskFromTheRequest)
{
    add_profile("p1", "One");
    add_profile("p2", "Two");
    // The profile list holds p1 twice, once with spaces, and a blank entry. Trimming, dropping
    // blanks and removing duplicates leaves p1, and the separately given p2 is added after it.
    auto save = request(" flow-a ", "first\r\nsecond\r\n  third  ", { " p1 ", "p1", "" }, "p2");
    save.save_dir = "  ";
    save.style_hint = "  warm  ";
    // A reference picture may lie above the current folder, unlike the save folder, which is
    // refused when it contains "..".
    save.reference_image_path = " ../shared/ref.png ";
    // This is the largest 64-bit unsigned value, and it must arrive in the record without being
    // clamped or wrapped.
    save.manual_login_timeout_sec = 18446744073709551615ULL;

    auto task = must_build(save);
    EXPECT_EQ(task.id, "qt-1-1");
    EXPECT_EQ(task.workflow_id, "flow-a");
    EXPECT_EQ(task.workflow_name, "Flow A");
    // Line endings become plain newlines, but the spaces around "third" stay: lines are not
    // trimmed when the text is stored, only when it is split into inputs.
    EXPECT_EQ(task.input_text, "first\nsecond\n  third  ");
    EXPECT_EQ(task.status, "queued");
    EXPECT_EQ(task.created_at, 1234u);
    EXPECT_GT(task.updated_at, 0u);
    EXPECT_FALSE(task.started_at);
    EXPECT_FALSE(task.finished_at);
    EXPECT_EQ(task.profile_ids, (std::vector<std::string> { "p1", "p2" }));
    EXPECT_EQ(task.profile_names, (std::vector<std::string> { "One", "Two" }));
    EXPECT_EQ(task.profile_id, "p1");
    EXPECT_EQ(task.profile_name, "One");
    // A save folder of nothing but spaces is stored as absent, not as an empty path.
    EXPECT_FALSE(task.save_dir);
    EXPECT_EQ(task.style_hint, "warm");
    EXPECT_EQ(task.reference_image_path, "../shared/ref.png");
    EXPECT_EQ(task.manual_login_timeout_sec, 18446744073709551615ULL);
    EXPECT_EQ(task.detail, "Queued and waiting for scheduler.");
    EXPECT_FALSE(task.error);
    EXPECT_TRUE(task.result.is_null());
    ASSERT_EQ(task.logs.size(), 1u);
    // The first log entry carries the update time, not the creation time of 1234 that was passed
    // in.
    EXPECT_EQ(task.logs[0], (QueueTaskLogEntry { task.updated_at, "info", "queued", "Task added to queue." }));
}

TEST_F(QueueTaskBuildingTest, BrowserWorkflowTakesBlankInputAsSent)
{
    // The same kind of blank text is refused for flow-a. Here it is accepted, and only its line
    // ending is normalised.
    auto task = must_build(request("browser-flow", " \r\n "));
    EXPECT_EQ(task.input_text, " \n ");
    // Without any profile there is no active profile either.
    EXPECT_TRUE(task.profile_ids.empty());
    EXPECT_TRUE(task.profile_names.empty());
    EXPECT_FALSE(task.profile_id);
    EXPECT_FALSE(task.profile_name);
    EXPECT_EQ(queue_task_profile_summary(task), "active profile");
}

TEST_F(QueueTaskBuildingTest, TaskWithoutProfilesTakesTheActiveOne)
{
    // The request names no profile, so the active one is written into the record at build time,
    // with its name.
    add_profile("p1", "One");
    auto task = must_build(request("flow-a", "x"));
    EXPECT_EQ(task.profile_ids, (std::vector<std::string> { "p1" }));
    EXPECT_EQ(task.profile_name, "One");
}

TEST(QueueInputText, SplitsTrimsAndKeepsOrder)
{
    WorkflowDefinition image;
    image.media_type = "image";
    WorkflowDefinition browser;
    browser.media_type = "  BROWSER ";
    // Lines are trimmed and blank ones dropped, so the four lines here give three inputs in their
    // original order.
    EXPECT_EQ(parse_queue_input_text(" a \r\n\nb\n c", image).value(), (std::vector<std::string> { "a", "b", "c" }));
    // The media type is matched despite its case and spaces. Blank text then gives one empty
    // input, not an empty list.
    EXPECT_EQ(parse_queue_input_text("\n \n", browser).value(), (std::vector<std::string> { "" }));
    EXPECT_EQ(parse_queue_input_text("", image).error(), "Input cannot be empty for this workflow.");
}

TEST(QueueTaskProfileSummary, NamesOrIdsByCount)
{
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> names;
        std::string expected;
    };
    // Up to two profiles are listed in full; from three on, the summary gives the count and the
    // first two. Names are used only when there is one for each id, so three ids with two names
    // fall back to p1 and p2.
    std::vector<Case> const cases = {
        { {}, {}, "active profile" },
        { { "p1" }, { "One" }, "One" },
        { { "p1", "p2" }, { "One", "Two" }, "One, Two" },
        { { "p1", "p2", "p3" }, { "One", "Two", "Three" }, "3 profiles (One, Two, ...)" },
        { { "p1", "p2", "p3" }, { "One", "Two" }, "3 profiles (p1, p2, ...)" },
        { { "p1" }, {}, "p1" },
    };
    for (auto const& test : cases) {
        QueueTaskRecord task;
        task.profile_ids = test.ids;
        task.profile_names = test.names;
        EXPECT_EQ(queue_task_profile_summary(task), test.expected);
    }
}

TEST(QueueTaskLog, AppendKeepsTheNewestEntries)
{
    QueueTaskRecord task;
    // The log is filled exactly to its limit, with entries numbered from 0. One more append must
    // push out "entry 0", which leaves "entry 1" at the front and the size unchanged.
    for (std::uint64_t index = 0; index < QUEUE_TASK_LOG_LIMIT; ++index)
        task.logs.push_back({ index, "info", "old", "entry " + std::to_string(index) });
    append_queue_task_log(task, "warn", "stage", "newest");
    ASSERT_EQ(task.logs.size(), QUEUE_TASK_LOG_LIMIT);
    EXPECT_EQ(task.logs.front().detail, "entry 1");
    EXPECT_EQ(task.logs.back().detail, "newest");
    EXPECT_EQ(task.logs.back().level, "warn");
    // Appending also copies the text into the task's detail and stamps the task and the entry with
    // the same time.
    EXPECT_EQ(task.detail, "newest");
    EXPECT_GT(task.updated_at, 0u);
    EXPECT_EQ(task.logs.back().timestamp, task.updated_at);

    // A summary leaves out the log but keeps the latest detail.
    EXPECT_TRUE(summarize_queue_task(task).logs.empty());
    EXPECT_EQ(summarize_queue_task(task).detail, "newest");
}

TEST_F(QueueTaskBuildingTest, RetryRequestCopiesInputsOnly)
{
    add_profile("p1", "One");
    auto save = request("flow-a", "hello", { "p1" });
    save.style_hint = "style";
    save.save_dir = "out";
    // Zero is a value of its own and has to reach the retry request as zero.
    save.manual_login_timeout_sec = 0;
    save.reference_style_image_path = "style.png";
    auto task = must_build(save);
    task.status = "error";
    task.error = "boom";
    auto retry = build_retry_queue_request_from_task(task);
    EXPECT_EQ(retry.workflow_id, "flow-a");
    EXPECT_EQ(retry.input_text, "hello");
    EXPECT_EQ(retry.profile_ids, (std::vector<std::string> { "p1" }));
    EXPECT_EQ(retry.profile_id, "p1");
    EXPECT_EQ(retry.style_hint, "style");
    EXPECT_EQ(retry.save_dir, "out");
    EXPECT_EQ(retry.manual_login_timeout_sec, 0u);
    EXPECT_EQ(retry.reference_style_image_path, "style.png");
}

TEST_F(QueueTaskBuildingTest, RunParametersTrimThePromptAndFallBackToTheActiveProfile)
{
    QueueTaskRecord task;
    task.workflow_id = "flow-a";
    task.input_text = "  hello\nworld \n";
    // With no profile list and no active profile, this single id is passed on as it stands. Once
    // an active profile exists, it replaces the id.
    task.profile_id = "stale";
    auto without_profiles = build_v2_run_params_from_queue_task(*state, task);
    ASSERT_TRUE(without_profiles) << without_profiles.error();
    EXPECT_EQ(without_profiles->flow_id, "flow-a");
    // Only the ends of the prompt are trimmed; the newline between the two words stays.
    EXPECT_EQ(without_profiles->vars, (nlohmann::json { { "prompt", "hello\nworld" } }));
    EXPECT_TRUE(without_profiles->profile_ids.empty());
    EXPECT_EQ(without_profiles->profile_id, "stale");

    add_profile("p1", "One");
    auto with_active = build_v2_run_params_from_queue_task(*state, task);
    ASSERT_TRUE(with_active) << with_active.error();
    EXPECT_EQ(with_active->profile_ids, (std::vector<std::string> { "p1" }));
    EXPECT_EQ(with_active->profile_id, "p1");

    // The task's own list wins over the active p1, and its first entry becomes the single profile
    // id. Neither p2 nor p3 was added to the settings, so this step does not look them up.
    task.profile_ids = { "p2", "p3" };
    auto own = build_v2_run_params_from_queue_task(*state, task);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->profile_ids, (std::vector<std::string> { "p2", "p3" }));
    EXPECT_EQ(own->profile_id, "p2");
}

}
