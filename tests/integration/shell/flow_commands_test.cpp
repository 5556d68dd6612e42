/*
 * Calls the flow commands through the fixture's invoke and checks both the replies and the files
 * left on disk. One test seeds a flow, duplicates it concurrently and reads each copy back by the
 * id in its reply. The other runs a table of refused calls between two listings of the user flows
 * folder. The file checks rest on a flow being stored under its id with ".json" added.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app_over_browser_fixture.h"
#include "core/files.h"
#include "flows/flow_files.h"
#include "support/calls_at_once.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

class FlowCommandsTest : public AppOverBrowserFixture {
protected:
    std::filesystem::path user_file(std::string const& id) const { return state->user_flows_dir() / (id + ".json"); }

    std::set<std::string> user_flow_files() const
    {
        std::set<std::string> names;
        // The folder must exist already: directory_iterator throws on a missing one.
        for (auto const& entry : std::filesystem::directory_iterator(state->user_flows_dir()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

}

// Forty copies of one flow asked for at once over the bridge each get an id and a file of their own.
TEST_F(FlowCommandsTest, CopiesAskedForAtOnceGetDistinctIds)
{
    ASSERT_TRUE(write_file_atomic(user_file("x"), R"({"id":"x","title":"Ex"})"));
    constexpr int CALLERS = 40;
    auto const replies = calls_at_once(CALLERS, [this](int) { return invoke("duplicate_flow_file", { { "flowId", "x" } }); });
    std::set<std::string> ids;
    for (auto const& reply : replies) {
        // Stops at a failed reply, since the next line reads a "value" that only a successful one
        // is sure to carry.
        ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
        ids.insert(reply["value"].get<std::string>());
    }
    // The set drops repeats, so two copies sharing an id would leave 39 here.
    EXPECT_EQ(ids.size(), std::size_t { CALLERS });
    for (auto const& id : ids)
        EXPECT_EQ(Json::parse(read_file(user_file(id)).value())["id"], id);
}

// An id too long for a file name gets one clear message from every command that takes a flow id, before any file
// is touched.
TEST_F(FlowCommandsTest, IdsTooLongForAFileNameAreRefusedByEveryCommand)
{
    std::string const too_long(10'000, 'a');
    // Lies beside the flows folder, not in it, so it stays out of the listings compared below.
    auto const picked = state->user_flows_dir().parent_path() / "picked.json";
    ASSERT_TRUE(write_file_atomic(picked, Json({ { "id", too_long } }).dump()));
    auto const exported = state->user_flows_dir().parent_path() / "exported.json";
    auto const before = user_flow_files();
    struct Case {
        char const* command;
        Json args;
    };
    // The long id arrives in three ways: as "flowId", inside "flowJson" for the save, and inside
    // the picked file for the import, whose own path is short.
    std::vector<Case> const cases = {
        { "load_flow_file", { { "flowId", too_long } } },
        { "save_flow_file", { { "flowJson", { { "id", too_long } } } } },
        { "save_flow_meta", { { "flowId", too_long }, { "tags", Json::array() } } },
        { "delete_flow_file", { { "flowId", too_long } } },
        { "export_flow_file", { { "flowId", too_long }, { "path", exported.string() } } },
        { "duplicate_flow_file", { { "flowId", too_long } } },
        { "import_flow_file", { { "path", picked.string() } } },
        { "approve_flow", { { "flowId", too_long }, { "expectedHash", "h" } } },
        { "note_flow_saved_by_agent", { { "flowId", too_long }, { "overwrite", true } } },
        { "issue_flow_review_code", { { "flowId", too_long }, { "expectedHash", "h" } } },
        { "approve_flow_with_code", { { "flowId", too_long }, { "code", "ABCDEF" } } },
        { "mark_flow_first_run_done", { { "flowId", too_long } } },
    };
    for (auto const& entry : cases) {
        auto const reply = invoke(entry.command, entry.args);
        // The whole reply is compared, so an additional member fails too; the command's name tells
        // which row it was.
        EXPECT_EQ(reply, nlohmann::ordered_json({ { "ok", false }, { "error", flows::FLOW_ID_TOO_LONG } })) << entry.command;
    }
    EXPECT_EQ(user_flow_files(), before);
    EXPECT_FALSE(std::filesystem::exists(exported));
}
