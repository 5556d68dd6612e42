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
#include "support/file_size_limit.h"
#include "support/flow_folders_fixture.h"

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
             return ok(import_flow_document(folders, import_source, [](Json const&) -> Result<Json> {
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
