/*
 * Calls the store commands by name with JSON arguments and checks both the answers and the files
 * they leave behind. Tests build their starting point directly on disk: a flow file plus a
 * manifest entry holding the hash of the installed text, so that writing other text afterwards
 * makes the flow a locally edited one. Restores are then checked through the flow file, the trust
 * record and the edit history. The last test calls the restore function itself, because it has to
 * control the memory budget around the call.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/document_memory.h"
#include "core/files.h"
#include "flows/flow_edits.h"
#include "flows/flow_trust.h"
#include "shell/commands/command_domains.h"
#include "store/install_manifest.h"
#include "store/store_backups.h"
#include "support/bound_commands.h"
#include "support/passing_failures.h"
#include "support/state_fixture.h"

namespace {

// The commands that answer from local files, as the interface calls them.
class StoreCommandsTest : public StateFixture {
protected:
    // The state must exist before the commands are bound to it. A failed assertion here also keeps
    // the test body from running, so tests can use both pointers unchecked.
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        commands = std::make_unique<BoundCommands>(state, zolta::shell::bind_store_commands);
    }

    void write_flow(std::string const& slug, std::string const& text)
    {
        // Binary mode keeps the bytes equal to the string, so a hash computed from the string
        // matches the file; truncation makes each call replace the whole flow.
        std::ofstream(state->user_flows_dir() / (slug + ".json"), std::ios::trunc | std::ios::binary) << text;
    }

    std::shared_ptr<zolta::WorkerState> state;
    std::unique_ptr<BoundCommands> commands;
};

TEST_F(StoreCommandsTest, InstalledSyncAndCachesAnswerInTheirJsonForms)
{
    write_flow("demo", "{}");
    write_flow("mine", "{}");
    // The hash matches the file written above, which is why the listing reports locally_modified
    // as false. "mine" gets no entry, so it is missing from the installed list but still appears
    // under "local".
    ASSERT_TRUE(zolta::store::write_manifest_entry(state->store_manifest_path(), "demo",
        { "demo", "1.0.0", 9, zolta::sha256_hex("{}") }));

    auto installed = commands->call("store_installed");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->dump(),
        R"([{"slug":"demo","flow_id":"demo","version":"1.0.0","installed_at":9,"locally_modified":false,"warnings":[]}])");
    auto sync = commands->call("store_sync_state");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->dump(), R"({"removed":[],"local":["demo","mine"]})");

    // A failed call turns into the number 1, which is not null, so this passes only when the
    // command succeeds and answers null.
    EXPECT_TRUE(commands->call("store_cached_catalog").value_or(1).is_null());
    EXPECT_TRUE(commands->call("store_cached_flow", { { "slug", "demo" } }).value_or(1).is_null());
    EXPECT_FALSE(commands->call("store_cached_flow"));
}

TEST_F(StoreCommandsTest, RestoringABackupMarksTheFlowUntrustedAndModified)
{
    write_flow("demo", R"({"v":1})");
    ASSERT_TRUE(zolta::store::write_manifest_entry(state->store_manifest_path(), "demo",
        { "demo", "1.0.0", 9, zolta::sha256_hex(R"({"v":1})") }));
    // The user's edit, cut off as an editor that failed may leave it: its backup is still the user's own bytes.
    std::string const edited = R"({"v":"edit)";
    write_flow("demo", edited);
    ASSERT_TRUE(zolta::store::backup_before_overwrite(state->user_flows_dir(), "demo", "1.0.0"));
    // The installed text is put back, so the edit now lives only in the backup, and any change
    // seen after the restore comes from the restore.
    write_flow("demo", R"({"v":1})");

    auto backups = commands->call("store_list_backups", { { "slug", "demo" } });
    ASSERT_TRUE(backups);
    ASSERT_EQ(backups->size(), 1u);
    auto const path = (*backups)[0]["path"].get<std::string>();

    // A path outside the flow's backups is refused; the accepted one below is taken from the
    // listing.
    auto refused = commands->call("store_restore_backup", { { "slug", "demo" }, { "backupPath", "/etc/passwd" } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Đường dẫn sao lưu không hợp lệ.");

    auto restored = commands->call("store_restore_backup", { { "slug", "demo" }, { "backupPath", path } });
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(restored->is_null());
    EXPECT_EQ(zolta::read_file(state->user_flows_dir() / "demo.json").value_or(""), edited);
    auto trust = zolta::flow_trust::read_trust(state->flow_trust_path()).value();
    ASSERT_EQ(trust.flows.count("demo"), 1u);
    EXPECT_EQ(trust.flows["demo"].state, "untrusted");
    EXPECT_EQ(trust.flows["demo"].source, "restore");
    // The restored bytes no longer hash to the value in the manifest, so the flow counts as
    // modified.
    EXPECT_EQ((*commands->call("store_installed"))[0]["locally_modified"], true);
}

TEST_F(StoreCommandsTest, EditHistoryIsBroughtUpToDateBeforeItIsListed)
{
    for (auto const* slug : { "one", "two" }) {
        write_flow(slug, "{}");
        ASSERT_TRUE(zolta::store::write_manifest_entry(state->store_manifest_path(), slug,
            { slug, "1", 1, zolta::sha256_hex("{}") }));
        // The edit is only written to disk and not recorded anywhere. The listing below has to
        // notice that the file differs from the installed hash and add it to the history itself.
        write_flow(slug, std::string(R"({"edited":")") + slug + "\"}");
    }
    // A null slug asks for the edits of all flows, here one from each.
    auto all = commands->call("store_list_edits", { { "slug", nullptr } });
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 2u);
    auto one = commands->call("store_list_edits", { { "slug", "one" } });
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]["is_current"], true);

    // Back to the installed text, so the edit can now come only from the history.
    write_flow("one", "{}");
    auto restored = commands->call("store_restore_edit", { { "slug", "one" }, { "editHash", (*one)[0]["edit_hash"] } });
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(zolta::read_file(state->user_flows_dir() / "one.json").value_or(""), R"({"edited":"one"})");
    EXPECT_FALSE(commands->call("store_restore_edit", { { "slug", "one" }, { "editHash", "nothex" } }));
}

TEST_F(StoreCommandsTest, ARestoredEditReplacesNoEditInPlaceThatCouldNotBeKept)
{
    write_flow("one", "{}");
    ASSERT_TRUE(zolta::store::write_manifest_entry(state->store_manifest_path(), "one",
        { "one", "1", 1, zolta::sha256_hex("{}") }));
    std::string const earlier = R"({"edited":"earlier"})";
    write_flow("one", earlier);
    // Listing is what puts the earlier edit into the history; without this call there would be no
    // hash to restore.
    auto listed = commands->call("store_list_edits", { { "slug", "one" } });
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    auto const earlier_hash = (*listed)[0]["edit_hash"].get<std::string>();
    // The edit in place, larger than what the documents' memory always grants, and in no history yet.
    std::string const local = R"({"edited":"local","pad":")" + std::string(zolta::SMALL_DOCUMENT_BYTES, 'x') + R"("})";
    write_flow("one", local);
    // The path without its ending: the history uses the hash of the text as the name, and the test
    // adds ".json" or ".meta.json" as needed.
    auto const kept = zolta::flow_edits::history_root(state->user_flows_dir()) / "one" / zolta::sha256_hex(local);
    auto const manifest = state->store_manifest_path();
    auto const manifest_aside = std::filesystem::path(manifest.string() + ".aside");

    // One obstacle to keeping the current edit. make and undo may be empty and are tested before
    // being called; reason is a text that the error must contain.
    struct Case {
        char const* name;
        std::function<void()> make;
        std::function<void()> undo;
        bool budget_held;
        std::string reason;
    };
    // Each case breaks a different step: listing the installed flows, reading the edit in place,
    // and writing it to the history, where a folder already occupies the name of the file to be
    // written.
    Case const cases[] = {
        { "the listing of installed flows fails",
            [&] {
                // The real manifest is moved aside and a folder takes its name, so reading it
                // fails; undo can delete the folder because it is empty.
                std::filesystem::rename(manifest, manifest_aside);
                std::filesystem::create_directory(manifest);
            },
            [&] {
                std::filesystem::remove(manifest);
                std::filesystem::rename(manifest_aside, manifest);
            },
            false, "Không đọc được manifest: Not a regular file" },
        { "the edit in place cannot be read now", {}, {}, true,
            "Không đọc được file flow one: " + std::string(zolta::NO_DOCUMENT_MEMORY) },
        { "the edit in place cannot be kept", [&] { std::filesystem::create_directories(kept.string() + ".json"); },
            [&] { std::filesystem::remove(kept.string() + ".json"); }, false, "Không lưu được bản sửa của one: " },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.make)
            test.make();
        // Declared outside the block so that the result is examined after the held budget and the
        // memory scope have ended.
        zolta::Result<void> restored;
        {
            // As a caller whose reads are charged to the documents' memory.
            zolta::DocumentMemoryScope memory;
            std::optional<HeldBudget> held;
            if (test.budget_held)
                held.emplace();
            restored = zolta::store::restore_store_edit(*state, "one", earlier_hash);
        }
        // Undone before the assertions, since a failing ASSERT leaves the test at once and the
        // next case needs the normal files.
        if (test.undo)
            test.undo();
        ASSERT_FALSE(restored);
        EXPECT_TRUE(restored.error().starts_with("Không giữ được nội dung hiện tại của flow trước khi khôi phục: "))
            << restored.error();
        EXPECT_NE(restored.error().find(test.reason), std::string::npos) << restored.error();
        // Compared inside EXPECT_TRUE, so a mismatch does not print the long padded text.
        EXPECT_TRUE(zolta::read_file(state->user_flows_dir() / "one.json").value_or("") == local);
        // A refused restore must stop before the trust record is touched; a completed one would
        // mark the flow.
        EXPECT_EQ(zolta::flow_trust::read_trust(state->flow_trust_path()).value().flows.count("one"), 0u);
    }

    // Once nothing stands in the way, the edit in place is kept before it is replaced.
    auto restored = commands->call("store_restore_edit", { { "slug", "one" }, { "editHash", earlier_hash } });
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(zolta::read_file(state->user_flows_dir() / "one.json").value_or(""), earlier);
    // The padded edit has its own entry in the history, so replacing it lost nothing.
    EXPECT_TRUE(std::filesystem::exists(kept.string() + ".meta.json"));
}

}
