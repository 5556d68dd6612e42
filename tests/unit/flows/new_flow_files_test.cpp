// How a flow file from outside comes into the user flows folder: its untrusted mark is in place before the file
// stands under its id, whatever moment the application is killed at, and new ids are handed out once each even
// where the file system has neither a rename that refuses to replace nor hard links.

#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "flows/flow_edits.h"
#include "flows/flow_files.h"
#include "flows/flow_transfer.h"
#include "flows/flow_trust.h"
#include "support/flow_folders_fixture.h"
#include "support/naming_calls.h"

using namespace zolta;
using namespace zolta::flows;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class NewFlowFilesTest : public FlowFoldersFixture {
protected:
    Result<ImportFlowResult> import_file(fs::path const& path)
    {
        return import_flow_document(folders, path, [](std::string const&) -> Result<Json> { return Json { { "ok", true } }; });
    }

    std::optional<TrustEntry> trust_of(std::string const& id) const
    {
        auto trust = flow_trust::read_trust(folders.flow_trust_path).value();
        auto found = trust.flows.find(id);
        if (found == trust.flows.end())
            return std::nullopt;
        return found->second;
    }

    // What the writers of flows from outside start from: a file to import at `picked`, a flow "reviewed" that
    // needs review, and a store flow "s" with `edit` in its history.
    void prepare_flows_from_outside(fs::path const& picked, std::string const& edit)
    {
        write_text(picked, R"({"id": "picked", "nodes": []})");
        write_text(user_file("reviewed"), R"({"id": "reviewed", "nodes": []})");
        ASSERT_TRUE(flow_trust::mark_untrusted(folders.flow_trust_path, folders.user_flows_dir, "reviewed", "import"));
        flow_edits::capture(folders.user_flows_dir, "s", "1.0.0", "base", edit, sha256_hex(edit));
        write_text(user_file("s"), R"({"id":"s","title":"store"})");
    }

    // Runs `write` in a child process that ends, as a kill would end it, right after a file gets the name
    // `target`; answers whether the child ended there.
    static bool killed_as_it_names(fs::path const& target, std::function<void()> const& write)
    {
        pid_t const child = ::fork();
        if (child == 0) {
            AfterNaming const kill_there([named_target = target.string()](char const* named) {
                if (named_target == named)
                    ::_exit(0);
            });
            write();
            ::_exit(1);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child)
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

}

// Every writer that brings a flow in from outside, killed at the very moment its file appears under the flow's
// id: the untrusted mark is already there, with the digest of that file, so the worker never runs it unreviewed.
TEST_F(NewFlowFilesTest, AFlowFromOutsideNeverStandsUnderItsIdWithoutItsMark)
{
    auto const picked = temp / "outside" / "picked.json";
    std::string const edit = R"({"id":"s","title":"mine"})";
    ASSERT_NO_FATAL_FAILURE(prepare_flows_from_outside(picked, edit));

    struct Case {
        char const* name;
        std::string id;
        std::string source;
        std::function<void()> write;
    };
    std::vector<Case> const cases = {
        { "an import", "picked", "import", [&] { (void)import_file(picked); } },
        { "a copy of a flow that needs review", "reviewed-copy", "import",
            [&] { (void)duplicate_flow_inner(folders, "reviewed"); } },
        { "a save over REST", "sent", "rest",
            [&] {
                (void)write_untrusted_flow(folders.user_flows_dir, folders.flow_trust_path, "sent", "rest",
                    flow_file_text(nlohmann::ordered_json { { "id", "sent" } }).value());
            } },
        { "a restored edit", "s", "restore",
            [&] { (void)flow_edits::restore_edit(folders.user_flows_dir, folders.flow_trust_path, "s", sha256_hex(edit), {}); } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(killed_as_it_names(user_file(test.id), test.write)) << "the file never got its name";
        ASSERT_TRUE(exists(user_file(test.id)));
        auto entry = trust_of(test.id);
        ASSERT_TRUE(entry) << "the flow stands there unmarked";
        EXPECT_EQ(entry->state, "untrusted");
        EXPECT_EQ(entry->source, test.source);
        EXPECT_EQ(entry->hash, sha256_hex(read_text(user_file(test.id))));
    }
}

// Every writer that brings a flow in from outside, when its file reached its name and the folder's flush after
// failed (here because the folder was moved at that moment): the file stays, and so does its mark, and the
// answer says what failed.
TEST_F(NewFlowFilesTest, AFlowWhoseFileReachedItsNameKeepsItsMarkWhateverFailsAfter)
{
    auto const picked = temp / "outside" / "picked.json";
    std::string const edit = R"({"id":"s","title":"mine"})";
    ASSERT_NO_FATAL_FAILURE(prepare_flows_from_outside(picked, edit));

    auto error_of = [](auto const& result) { return result ? std::string() : std::string(result.error()); };
    struct Case {
        char const* name;
        std::string id;
        std::function<std::string()> write;
    };
    std::vector<Case> const cases = {
        { "an import", "picked", [&] { return error_of(import_file(picked)); } },
        { "a copy of a flow that needs review", "reviewed-copy",
            [&] { return error_of(duplicate_flow_inner(folders, "reviewed")); } },
        { "a save over REST", "sent",
            [&] {
                auto written = write_untrusted_flow(folders.user_flows_dir, folders.flow_trust_path, "sent", "rest",
                    flow_file_text(nlohmann::ordered_json { { "id", "sent" } }).value());
                return written ? std::string() : written.error().message;
            } },
        { "a restored edit", "s",
            [&] { return error_of(flow_edits::restore_edit(folders.user_flows_dir, folders.flow_trust_path, "s", sha256_hex(edit), {})); } },
    };
    auto const away = temp / "flows-away";
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::string error;
        {
            AfterNaming const move_the_folder([&](char const* named) {
                if (user_file(test.id) == named)
                    fs::rename(folders.user_flows_dir, away);
            });
            error = test.write();
        }
        if (exists(away))
            fs::rename(away, folders.user_flows_dir);
        EXPECT_NE(error.find("could not be flushed"), std::string::npos) << "answered: " << error;
        ASSERT_TRUE(exists(user_file(test.id)));
        auto entry = trust_of(test.id);
        ASSERT_TRUE(entry) << "the flow stands there unmarked";
        EXPECT_EQ(entry->state, "untrusted");
        EXPECT_EQ(entry->hash, sha256_hex(read_text(user_file(test.id))));
    }
}

// A mark written for an id that another writer takes first, between the import's mark and its claim, is put back
// as it was, so the winner's flow keeps its own trust, and the import moves on to its next id.
TEST_F(NewFlowFilesTest, AMarkForAFileNotWrittenIsPutBack)
{
    auto const picked = temp / "outside" / "picked.json";
    write_text(picked, R"({"id": "picked", "nodes": []})");
    std::string const winner = R"({"id": "picked", "by": "the other program"})";
    bool saved = false;
    auto imported = [&] {
        AfterNaming const save_first([&](char const* named) {
            // The import's mark is in place; another program's save of the same id lands before the claim.
            if (!saved && fs::path(named).filename() == "flow-trust.json") {
                saved = true;
                write_file_atomic(user_file("picked"), winner).value();
            }
        });
        return import_file(picked);
    }();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->flow_id, "picked-import");
    EXPECT_EQ(read_text(user_file("picked")), winner);
    EXPECT_FALSE(trust_of("picked")) << "the other program's flow took the import's mark";
    ASSERT_TRUE(trust_of("picked-import"));
    EXPECT_EQ(trust_of("picked-import")->source, "import");
}

// On a file system without a rename that refuses to replace and without hard links (simulated: no such file
// system is here), copies and imports made at once still get one id each, every file whole and marked as its
// source asks, and no claim stays behind.
TEST_F(NewFlowFilesTest, CopiesAndImportsMadeAtOnceGetDistinctIdsWithoutLinks)
{
    NamingCallsMissing const missing(EINVAL, EPERM);
    write_text(user_file("src"), R"({"id": "src", "title": "T", "nodes": []})");
    auto const source = temp / "outside" / "picked.json";
    write_text(source, R"({"id": "picked", "nodes": []})");
    constexpr int COPIES = 20;
    constexpr int IMPORTS = 12;

    std::latch start(COPIES + IMPORTS);
    std::vector<Result<std::string>> copies(COPIES);
    std::vector<Result<ImportFlowResult>> imports(IMPORTS);
    {
        std::vector<std::jthread> callers;
        for (int index = 0; index < COPIES; ++index) {
            callers.emplace_back([&, index] {
                start.arrive_and_wait();
                copies[index] = duplicate_flow_inner(folders, "src");
            });
        }
        for (int index = 0; index < IMPORTS; ++index) {
            callers.emplace_back([&, index] {
                start.arrive_and_wait();
                imports[index] = import_file(source);
            });
        }
    }

    std::set<std::string> ids;
    for (auto const& copy : copies) {
        ASSERT_TRUE(copy) << copy.error();
        ids.insert(*copy);
    }
    for (auto const& imported : imports) {
        ASSERT_TRUE(imported) << imported.error();
        ids.insert(imported->flow_id);
        EXPECT_EQ(trust_of(imported->flow_id).value_or(TrustEntry {}).source, "import") << imported->flow_id;
    }
    EXPECT_EQ(ids.size(), std::size_t { COPIES + IMPORTS });
    for (auto const& id : ids) {
        auto stored = loaded(id);
        ASSERT_TRUE(stored) << id << ": " << stored.error();
        EXPECT_EQ(stored->at("id"), id);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folders.user_flows_dir), fs::directory_iterator {}), COPIES + IMPORTS + 1);
}
