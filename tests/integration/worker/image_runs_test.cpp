#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "image_run_fixture.h"
#include "worker/image_runs.h"

using namespace zolta;

namespace {

class ImageRunTest : public ImageRunFixture {
protected:
    // Leaves the workflow and the profile unset; such a request runs whisk_generate_image, as the
    // failed-generation test shows.
    WhiskRunRequest request(std::string prompt) const
    {
        WhiskRunRequest built;
        built.prompt = std::move(prompt);
        built.save_dir = (temp / "out").string();
        return built;
    }

    // An enabled custom workflow on the Whisk engine whose steps frame the prompt.
    static WorkflowDefinition framed_workflow(std::string id, std::string media_type)
    {
        WorkflowDefinition definition;
        definition.id = std::move(id);
        definition.name = "Framed";
        // The engine's id differs from the definition's own id, so a test can tell which of the
        // two a result carries.
        definition.workflow_id = "whisk_generate_image";
        definition.provider = "Custom Provider";
        definition.media_type = std::move(media_type);
        definition.status = "ready";
        definition.enabled = true;
        definition.editable = true;
        definition.steps = {
            { .id = "s1", .step_type = "prompt_prefix", .label = "Prefix", .enabled = true, .value = "watercolour", .output_var = {} },
            { .id = "s2", .step_type = "prompt_suffix", .label = "Suffix", .enabled = true, .value = "at dusk", .output_var = {} },
        };
        return definition;
    }
};

TEST_F(ImageRunTest, ReturnsTheWorkersReplyUnderTheDefinitionsId)
{
    add_workflow(framed_workflow("my-framed", "image"));
    // The spaces around the prompt go before the steps are applied: "  a lighthouse " becomes
    // "watercolour a lighthouse at dusk", with single spaces at the joins.
    auto built = request("  a lighthouse ");
    built.workflow_id = "my-framed";
    built.save_dir = (temp / "out" / "nested" / "ảnh").string();

    auto result = run_image_workflow(*state, built);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->workflow_id, "my-framed");
    EXPECT_EQ(result->prompt, "watercolour a lighthouse at dusk");
    EXPECT_EQ(result->status, "done");
    EXPECT_FALSE(result->error);
    // The requested folder was created and the worker saved into it.
    EXPECT_EQ(std::filesystem::path(result->image_path).parent_path(), temp / "out" / "nested" / "ảnh");
    EXPECT_TRUE(std::filesystem::exists(result->image_path));
}

TEST_F(ImageRunTest, BrowserWorkflowSendsTheTrimmedPromptOrThePlaceholder)
{
    add_workflow(framed_workflow("lower", "browser"));
    add_workflow(framed_workflow("capital", "Browser"));

    auto blank = request("   ");
    blank.workflow_id = "lower";
    auto result = run_image_workflow(*state, blank);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->prompt, "browser-workflow");

    // This workflow has the same prefix and suffix steps, yet the expected text is the bare "open
    // the page": a browser workflow does not frame its prompt.
    auto padded = request("  open the page ");
    padded.workflow_id = "lower";
    result = run_image_workflow(*state, padded);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->prompt, "open the page");

    // Only the exact media type counts for the prompt rule.
    auto capital = request("");
    capital.workflow_id = "capital";
    result = run_image_workflow(*state, capital);
    // The prefix and suffix do not rescue an empty prompt; it is refused although framing alone
    // would have given some text.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Prompt cannot be empty");
}

TEST_F(ImageRunTest, WorkerRefusalsAreReportedWithTheBodyAndA404HasNoFallback)
{
    struct Case {
        char const* prompt;
        char const* error;
    };
    // The last case has an empty body, which leaves the fixed prefix with its trailing space and
    // nothing after it.
    Case const cases[] = {
        { "#standin:status=500 #standin:body=overloaded x", "Bộ chạy flow báo lỗi: overloaded" },
        { "#standin:status=404 #standin:body=missing x", "Bộ chạy flow báo lỗi: missing" },
        { "#standin:status=500 #standin:body= x", "Bộ chạy flow báo lỗi: " },
    };
    for (auto const& test : cases) {
        auto result = run_image_workflow(*state, request(test.prompt));
        ASSERT_FALSE(result) << test.prompt;
        EXPECT_EQ(result.error(), test.error);
    }
}

TEST_F(ImageRunTest, AFailedGenerationIsStillAResult)
{
    auto result = run_image_workflow(*state, request("#standin:fail=quota a cat"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "failed");
    EXPECT_EQ(result->error, "quota");
    EXPECT_EQ(result->workflow_id, "whisk_generate_image");
}

TEST_F(ImageRunTest, ResolutionErrorsComeBeforeTheRequest)
{
    auto unknown_profile = request("x");
    unknown_profile.profile_id = "nobody";
    auto result = run_image_workflow(*state, unknown_profile);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Profile not found: nobody");

    auto unknown_workflow = request("x");
    unknown_workflow.workflow_id = "nothing-here";
    result = run_image_workflow(*state, unknown_workflow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Workflow not found: nothing-here");

    // A file where the save folder should go cannot become a folder.
    std::filesystem::create_directories(temp / "blocked");
    write_text(temp / "blocked" / "file", "x");
    auto blocked = request("x");
    blocked.save_dir = (temp / "blocked" / "file" / "sub").string();
    result = run_image_workflow(*state, blocked);
    ASSERT_FALSE(result);
    // The text after the last colon comes from the system and varies by platform, so only the part
    // before it is compared.
    EXPECT_TRUE(result.error().starts_with("Cannot create save dir " + *blocked.save_dir + ": ")) << result.error();
    EXPECT_FALSE(worker->log_text().find("/execute-workflow ") != std::string::npos);
}

}
