#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "flows/flow_edits.h"
#include "flows/flow_files.h"
#include "flows/flow_transfer.h"
#include "flows/flow_trust.h"
#include "support/document_budget_limit.h"
#include "support/file_size_limit.h"
#include "support/flow_folders_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace zolta::flows;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Writes larger than this fail part way, as on a full disk; every flow the tests start from is smaller.
constexpr rlim_t WRITE_LIMIT = 4096;

class FlowWritesTest : public FlowFoldersFixture {
protected:
    std::set<std::string> user_folder_names() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(folders.user_flows_dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Runs the write while writes past the limit fail; nothing is reported from inside, since the test's own
    // output may be going to a file.
    static Result<void> with_a_full_disk(std::function<Result<void>()> const& write)
    {
        FileSizeLimit limit(WRITE_LIMIT);
        if (!limit.active())
            return fail("the file size limit could not be set");
        return write();
    }
};

}

TEST_F(FlowWritesTest, AWriteThatFailsPartWayLeavesEveryFlowAsItWas)
{
    std::string const large(16 * 1024, 'x');
    Json const mine = { { "id", "mine" }, { "title", "Mine" }, { "nodes", Json::array() } };
    write_text(user_file("mine"), flow_document_text(mine));
    Json const large_flow = { { "id", "large" }, { "title", "Large" }, { "description", large } };
    write_text(user_file("large"), flow_document_text(large_flow));
    auto const import_source = temp / "outside" / "picked.json";
    write_text(import_source, Json({ { "id", "picked" }, { "description", large } }).dump());
    std::string const edit = Json({ { "id", "mine" }, { "description", large } }).dump();
    flow_edits::capture(folders.user_flows_dir, "mine", "1.0.0", "base", edit, sha256_hex(edit));
    auto const before = user_folder_names();

    struct Case {
        char const* name;
        std::function<Result<void>()> write;
    };
    auto const ok = [](auto const& result) -> Result<void> {
        if (!result)
            return fail(result.error());
        return {};
    };
    std::vector<Case> const cases = {
        { "saving", [&] { return ok(save_flow_file(folders, Json { { "id", "mine" }, { "description", large } })); } },
        { "editing the metadata",
            [&] { return ok(save_flow_meta(folders, "mine", FlowMetaUpdate { .title = "Mine", .description = large, .tags = {}, .cover_image = std::nullopt })); } },
        { "restoring an edit",
            [&] { return flow_edits::restore_edit(folders.user_flows_dir, folders.flow_trust_path, "mine", sha256_hex(edit), {}); } },
        { "duplicating", [&] { return ok(duplicate_flow_inner(folders, "large")); } },
        { "importing", [&] {
             return ok(import_flow_document(folders, import_source, [](std::string const&) -> Result<Json> {
                 return Json { { "ok", true } };
             }));
         } },
    };
    for (auto const& test : cases) {
        auto written = with_a_full_disk(test.write);
        ASSERT_FALSE(written) << test.name << ": the write was expected to fail";
        EXPECT_EQ(read_text(user_file("mine")), flow_document_text(mine)) << test.name;
        EXPECT_EQ(read_text(user_file("large")), flow_document_text(large_flow)) << test.name;
        // No partial copy, import or temporary file stays behind.
        EXPECT_EQ(user_folder_names(), before) << test.name;
    }

    // Without the limit the same writes go through.
    auto saved = save_flow_file(folders, Json { { "id", "mine" }, { "description", large } });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(loaded("mine").value().value("description", ""), large);
}

namespace {

// A flow whose steps are arrays nested `depth` deep around `zeros` zeros: small as compact text, and far larger
// written indented, each zero on a line of its own.
Json nested_around_zeros(std::size_t depth, std::size_t zeros)
{
    Json inner = Json::array();
    for (std::size_t index = 0; index < zeros; ++index)
        inner.push_back(0);
    for (std::size_t level = 1; level < depth; ++level)
        inner = Json::array({ std::move(inner) });
    return Json { { "id", "nested" }, { "nodes", std::move(inner) } };
}

// A flow of `count` small steps, each an object of six members: its values take several times its text.
Json with_small_steps(std::string const& id, std::size_t count)
{
    Json steps = Json::array();
    for (std::size_t index = 0; index < count; ++index)
        steps.push_back({ { "a", 1 }, { "b", 2 }, { "c", 3 }, { "d", 4 }, { "e", 5 }, { "f", 6 } });
    return Json { { "id", id }, { "nodes", std::move(steps) } };
}

}

// Every writer of a flow refuses, before it writes anything, a flow that the application's own reads would then
// refuse: one larger than a flow file may be once indented, or one whose values would take more memory than
// the documents' rule lets a flow file take. Nothing is left under an id, so no id stays taken by a flow that
// no listing shows.
TEST_F(FlowWritesTest, EveryWriterRefusesAFlowItCouldNotReadBack)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    // 120 levels around 280,000 zeros: about 0.6 MB compact, about 68 MB indented.
    auto const nested = nested_around_zeros(120, 280'000);
    write_text(temp / "outside" / "nested.json", nested.dump());
    write_text(user_file("nested"), nested.dump());
    // 60,000 steps of six members: about 6 MB indented, with values of about 40 MB, past a budget of documents of
    // 32 MiB.
    DocumentBudgetLimit const budget(32 * 1024 * 1024);
    auto const many = with_small_steps("many", 60'000);
    write_text(temp / "outside" / "many.json", many.dump());
    write_text(user_file("many"), many.dump(1));
    std::string const many_text = many.dump(1);
    flow_edits::capture(folders.user_flows_dir, "many", "1.0.0", "base", many_text, sha256_hex(many_text));
    auto const before = user_folder_names();

    std::string const too_long = "the flow would be larger than 64 MiB once written";
    std::string const too_many = "the flow holds too many values to be read back once written: they would take too much memory";
    auto const validated = [](std::string const&) -> Result<Json> { return Json { { "ok", true } }; };
    auto const error_of = [](auto const& result) { return result ? std::string("no error") : result.error(); };
    struct Case {
        char const* name;
        std::function<std::string()> error;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { "saving the nested flow", [&] { return error_of(save_flow_file(folders, nested)); },
            "Failed to write flow file: " + too_long },
        { "importing it", [&] { return error_of(import_flow_document(folders, temp / "outside" / "nested.json", validated)); },
            "Không ghi được file flow: " + too_long },
        { "duplicating it", [&] { return error_of(duplicate_flow_inner(folders, "nested")); },
            "Failed to write flow file: " + too_long },
        { "saving the flow of many steps", [&] { return error_of(save_flow_file(folders, many)); },
            "Failed to write flow file: " + too_many },
        { "restoring it from the edit history",
            [&] { return error_of(flow_edits::restore_edit(folders.user_flows_dir, folders.flow_trust_path, "many", sha256_hex(many_text), {})); },
            "Không ghi lại được file flow: " + too_many },
    };
    for (auto const& test : cases) {
        EXPECT_EQ(test.error(), test.expected) << test.name;
        EXPECT_EQ(user_folder_names(), before) << test.name;
    }
    EXPECT_EQ(read_text(user_file("many")), many_text);
    // An export writes no flow of the application's making: it copies the file as it stands.
    auto const exported = (temp / "export.json").string();
    EXPECT_EQ(export_flow_file(folders, "many", exported), exported);
    EXPECT_TRUE(read_text(exported) == many_text) << "the export is not the file's bytes";
    EXPECT_FALSE(fs::exists(folders.flow_trust_path));
}

// A large flow within the rules goes through every writer and reads back as it was written.
TEST_F(FlowWritesTest, ALargeFlowWithinTheRulesGoesOutAndComesBack)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    auto const large = with_small_steps("large", 10'000);
    auto saved = save_flow_file(folders, large);
    ASSERT_TRUE(saved) << saved.error();
    auto stored = loaded("large");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(Json(*stored), large);

    auto copy = duplicate_flow_inner(folders, "large");
    ASSERT_TRUE(copy) << copy.error();
    auto const exported = (temp / "outside" / "large.json").string();
    fs::create_directories(temp / "outside");
    ASSERT_EQ(export_flow_file(folders, *copy, exported), exported);
    auto imported = import_flow_document(folders, exported, [](std::string const&) -> Result<Json> { return Json { { "ok", true } }; });
    ASSERT_TRUE(imported) << imported.error();
    auto back = loaded(imported->flow_id);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at("nodes"), large.at("nodes"));
}
