/*
 * Runs the trust and sensitive-page commands through the dispatcher and compares their answers,
 * mostly byte for byte, as compact JSON or as error text. The fixture builds one state per test,
 * gives it to the app handle and binds the handlers; `call` then pairs a command's row with its
 * bound handler and dispatches it. Flow files are written straight to disk with `write_flow`, so a
 * test can change a flow without the trust store hearing of it and watch the stored hash and
 * `modified` react. Where an answer shows too little, the tests set up or read the trust file
 * through `flow_trust` directly.
 */
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/runtime.h"
#include "flows/flow_trust.h"
#include "json/strict_json.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "state/worker_state.h"
#include "support/command_answers.h"
#include "support/passing_failures.h"
#include "support/state_fixture.h"

using namespace zolta;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The trust commands as the dispatcher runs them: arguments read by the command table's rows, the central state
// injected, answers in their JSON form.
class TrustCommandsTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        // A fatal failure here makes gtest skip the test body, so no test runs without a state;
        // `TearDown` still runs.
        ASSERT_TRUE(state);
        app.manage(state);
        shell::bind_trust_commands(bindings);
    }

    // The lock belongs to the `flow_trust` namespace and not to the fixture, so it outlives a
    // test. Repairing it here keeps what one test did to it from reaching the next.
    void TearDown() override { flow_trust::TRUST_LOCK.repair_for_testing(); }

    // The answer as the page receives it (compact JSON), or the error text.
    Result<std::string> call(std::string_view name, Json const& args = Json::object())
    {
        // The row and the handler are looked up separately, and each has its own message, so a
        // command missing from the table is told apart from one that is in the table but was not
        // bound.
        auto const* row = shell::find_command(name);
        if (!row)
            return fail("no row for {}", name);
        for (auto const& [bound, handler] : bindings.entries()) {
            if (bound == name) {
                // `TRY` returns a refusal of the command as the error of `call` itself, which is
                // why the tests can compare `.error()` with the command's message directly.
                auto answer = TRY(answer_value(shell::dispatch_command(*row, handler, app, args)));
                return json::dump_json(answer);
            }
        }
        return fail("{} is not bound", name);
    }

    // Returns the digest of exactly the bytes handed in, which is what the approval commands
    // expect as `expectedHash`. The ID goes into the file name unchecked, so pass only plain
    // names.
    std::string write_flow(std::string const& flow_id, std::string_view content)
    {
        write_text(state->user_flows_dir() / (flow_id + ".json"), content);
        return sha256_hex(content);
    }

    // Declared before `app`, which is built from it: members are destroyed in reverse order, so
    // the runtime outlives the handle.
    Runtime runtime { 1 };
    shell::AppHandle app { runtime, {} };
    shell::CommandBindings bindings;
    std::shared_ptr<WorkerState> state;
};

}

TEST_F(TrustCommandsTest, ApprovalAnswersTheEntryAndTheTrustMapInItsOrder)
{
    // With nothing marked yet the map is an empty object, not null and not an error.
    EXPECT_EQ(call("get_flow_trust").value(), "{}");

    auto hash = write_flow("zeta", R"({"id":"zeta"})");
    auto approved = call("approve_flow", { { "flowId", "zeta" }, { "expectedHash", hash } });
    ASSERT_TRUE(approved) << approved.error();
    auto entry = Json::parse(*approved);
    // The approval time differs on each run, so only the text on both sides of it is compared. The
    // end fixes the time's offset as `+00:00`.
    EXPECT_TRUE(approved->starts_with(R"({"state":"approved","source":"import","hash":")" + hash
                    + R"(","approved_at":")"))
        << *approved;
    EXPECT_TRUE(approved->ends_with(R"(+00:00","first_run_done":false})")) << *approved;

    // Entered after `zeta` but expected before it below, which shows that the map does not follow
    // the order of entry.
    auto other = write_flow("alpha", R"({"id":"alpha"})");
    ASSERT_TRUE(flow_trust::mark_untrusted(state->flow_trust_path(), state->user_flows_dir(), "alpha", "rest"));
    // An edit after the approval leaves the entry approved with its old hash; only `modified`
    // turns true in the expected map.
    write_flow("zeta", R"({"id":"zeta","edited":"outside"})");
    EXPECT_EQ(call("get_flow_trust").value(),
        R"({"alpha":{"state":"untrusted","source":"rest","hash":")" + other
            + R"(","approved_at":null,"first_run_done":false,"modified":false},"zeta":{"state":"approved","source":"import","hash":")"
            + hash + R"(","approved_at":")" + entry["approved_at"].get<std::string>()
            + R"(","first_run_done":false,"modified":true}})");

    // `hash` is the digest of the first content while the file now holds the edited one, so the
    // approval is refused.
    EXPECT_EQ(call("approve_flow", { { "flowId", "zeta" }, { "expectedHash", hash } }).error(),
        "Flow vừa bị đổi sau khi hộp này mở. Hãy xem lại bản mới trước khi cho chạy.");
    // The hash is just as stale here, yet the answer is about the empty ID.
    EXPECT_EQ(call("approve_flow", { { "flowId", "" }, { "expectedHash", hash } }).error(), "Flow ID không hợp lệ");
}

TEST_F(TrustCommandsTest, AnAgentsSaveRefreshesTheDigestWhateverTheOverwriteFlag)
{
    write_flow("f", "v1");
    ASSERT_TRUE(flow_trust::mark_untrusted(state->flow_trust_path(), state->user_flows_dir(), "f", "import"));
    // Each pass writes other bytes, `v2` and then `v3`. With equal content the second pass would
    // succeed on the digest left by the first.
    for (bool overwrite : { true, false }) {
        auto hash = write_flow("f", overwrite ? "v2" : "v3");
        EXPECT_EQ(call("note_flow_saved_by_agent", { { "flowId", "f" }, { "overwrite", overwrite } }).value(), "false");
        // The command's answer says nothing about the digest, so the stored entry is read back
        // from the trust file.
        EXPECT_EQ(flow_trust::read_trust(state->flow_trust_path()).value().flows.at("f").hash, hash);
    }
    EXPECT_EQ(call("note_flow_saved_by_agent", { { "flowId", "f/../x" }, { "overwrite", true } }).error(),
        "Flow ID không hợp lệ");
    // `overwrite` has no default: leaving it out is refused by name, even though its value makes
    // no difference to the loop above.
    EXPECT_EQ(call("note_flow_saved_by_agent", { { "flowId", "f" } }).error(),
        "invalid args `overwrite` for command `note_flow_saved_by_agent`: command note_flow_saved_by_agent missing "
        "required key overwrite");
}

TEST_F(TrustCommandsTest, AnAgentApprovesWithTheCodeTheDialogIssuedAndTheFirstRunIsRecorded)
{
    auto hash = write_flow("f", R"({"id":"f"})");
    auto issued = call("issue_flow_review_code", { { "flowId", "f" }, { "expectedHash", hash } });
    ASSERT_TRUE(issued) << issued.error();
    // The answer is a JSON string with its quotes, ten characters for a code of eight, so it is
    // parsed before it is measured and sent back.
    auto code = Json::parse(*issued).get<std::string>();
    EXPECT_EQ(code.size(), 8u);

    std::string lower;
    // `std::tolower` is undefined for negative values, hence the cast to `unsigned char` first.
    // The lowered code must be accepted too.
    for (char c : code)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto approved = call("approve_flow_with_code", { { "flowId", "f" }, { "code", lower } });
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_TRUE(approved->starts_with(R"({"state":"approved","source":"import")")) << *approved;
    // The approval above used the code up: the same code, now in the spelling it was issued in, is
    // refused.
    EXPECT_EQ(call("approve_flow_with_code", { { "flowId", "f" }, { "code", code } }).error(),
        "Mã duyệt không đúng hoặc đã hết hạn. Nhờ người dùng bấm lại \"Nhờ agent duyệt\" trong Zolta.");

    EXPECT_EQ(call("mark_flow_first_run_done", { { "flowId", "f" } }).value(), "null");
    EXPECT_TRUE(flow_trust::read_trust(state->flow_trust_path()).value().flows.at("f").first_run_done);
    // An ID with a space in it is refused as invalid rather than reported as a flow that was not
    // found.
    EXPECT_EQ(call("mark_flow_first_run_done", { { "flowId", "no such" } }).error(), "Flow ID không hợp lệ");
}

TEST_F(TrustCommandsTest, TheGuardIsNormalisedStoredAndSaved)
{
    EXPECT_EQ(call("get_sensitive_page_guard").value(), R"({"enabled":true,"exceptions":[]})");

    // The host is trimmed and lowered, and the path prefix is trimmed, before they are stored.
    auto added = call("add_sensitive_page_exception",
        { { "flowId", nullptr }, { "host", " Accounts.Example.COM " }, { "pathPrefix", " /security " } });
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, R"({"enabled":true,"exceptions":[{"flow_id":null,"host":"accounts.example.com","path_prefix":"/security"}]})");
    // Without `flowId` the exception equals the one added with a null `flowId`, so nothing is
    // added and the answer stays the same.
    EXPECT_EQ(call("add_sensitive_page_exception", { { "host", "accounts.example.com" }, { "pathPrefix", "/security" } }).value(),
        *added);

    // One bad exception among good ones stores nothing at all.
    Json const mixed = { { "enabled", false },
        { "exceptions", Json::array({ { { "host", "a.example" } }, { { "host", "bad host" } } }) } };
    EXPECT_EQ(call("set_sensitive_page_guard", { { "cfg", mixed } }).error(),
        "Tên miền không hợp lệ (chỉ nhập tên miền, ví dụ myaccount.google.com).");
    EXPECT_EQ(call("get_sensitive_page_guard").value(), *added);

    // After trimming and lowering, the first and third exceptions are both `b.example` for flow
    // `f`. Three go in and two come out, in the order of their first appearance, so `b.example`
    // stays ahead of `a.example`.
    Json const repeated = { { "enabled", false },
        { "exceptions",
            Json::array({ { { "host", "B.example" }, { "flow_id", " f " } }, { { "host", "a.example" } },
                { { "host", "b.example" }, { "flow_id", "f" } } }) } };
    auto replaced = call("set_sensitive_page_guard", { { "cfg", repeated } });
    ASSERT_TRUE(replaced) << replaced.error();
    // The exception added earlier is gone: setting the guard replaces the whole list instead of
    // merging into it.
    EXPECT_EQ(*replaced,
        R"({"enabled":false,"exceptions":[{"flow_id":"f","host":"b.example","path_prefix":null},{"flow_id":null,"host":"a.example","path_prefix":null}]})");

    // The settings file holds the guard: a fresh state reads it back.
    auto reloaded = create_state();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->sensitive_page_guard().snapshot().value(), state->sensitive_page_guard().snapshot().value());

    // A configuration without `enabled` is an enabled guard.
    EXPECT_EQ(call("set_sensitive_page_guard", { { "cfg", Json::object() } }).value(),
        R"({"enabled":true,"exceptions":[]})");
}

TEST_F(TrustCommandsTest, AFailedSaveIsAnsweredButTheGuardKeepsTheChange)
{
    // A folder with something in it takes the place of the settings file, so the save cannot put a
    // file there. The file has to go first, because `create_directories` cannot make a folder
    // below a regular file.
    fs::remove(settings_path());
    fs::create_directories(settings_path() / "in-the-way");
    auto answer = call("add_sensitive_page_exception", { { "host", "a.example" } });
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Failed to save settings file ")) << answer.error();
    // The change was made in memory and is not rolled back when the save fails.
    EXPECT_EQ(call("get_sensitive_page_guard").value(),
        R"({"enabled":true,"exceptions":[{"flow_id":null,"host":"a.example","path_prefix":null}]})");
}

TEST_F(TrustCommandsTest, ABrokenGuardLockRefusesEveryGuardCommand)
{
    // The guard belongs to this test's own state, so unlike `TRUST_LOCK` it needs no repair
    // afterwards.
    state->sensitive_page_guard().break_for_testing();
    std::string const message = "Failed to lock sensitive page guard";
    EXPECT_EQ(call("get_sensitive_page_guard").error(), message);
    EXPECT_EQ(call("set_sensitive_page_guard", { { "cfg", Json::object() } }).error(), message);
    EXPECT_EQ(call("add_sensitive_page_exception", { { "host", "a.example" } }).error(), message);
}

TEST_F(TrustCommandsTest, TheTrustMapSaysItCouldNotReadTheFileRatherThanAnswerNoEntries)
{
    // One entry has to exist, or an empty map would be the right answer and the test would prove
    // nothing.
    write_flow("f", R"({"id":"f"})");
    ASSERT_TRUE(flow_trust::mark_untrusted(state->flow_trust_path(), state->user_flows_dir(), "f", "rest"));
    for (auto failure : { PassingFailure::ExitBegun, PassingFailure::FullFileTable }) {
        SCOPED_TRACE(passing_failure_name(failure));
        Result<std::string> answer;
        // Only the command runs under the failure; the assertions wait until it has passed.
        while_failing(failure, [&] { answer = call("get_flow_trust"); });
        ASSERT_FALSE(answer) << *answer;
        EXPECT_NE(answer.error().find(passing_failure_words(failure)), std::string::npos) << answer.error();
    }
    // Once the failures have passed the entry is there again, so the failed reads did not empty
    // the trust file.
    EXPECT_NE(call("get_flow_trust").value(), "{}");
}

TEST_F(TrustCommandsTest, TheTrustMapHashesAnApprovedFlowAgainOnlyOnceItsFileChanged)
{
    auto const path = state->user_flows_dir() / "f.json";
    auto hash = write_flow("f", R"({"id":"f","v":1})");
    ASSERT_TRUE(call("approve_flow", { { "flowId", "f" }, { "expectedHash", hash } }));
    // Sends the command again on each use, so every check sees what the map makes of the file at
    // that moment.
    auto modified = [&] { return Json::parse(call("get_flow_trust").value())["f"]["modified"].get<bool>(); };
    EXPECT_FALSE(modified());

    // Other bytes of the same size in the same file, its modification time put back: to the trust map the file is
    // unchanged, so it is not read again.
    struct stat before {};
    // The times are taken before the rewrite, which would otherwise replace the very value that
    // has to be put back.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_text(path, R"({"id":"f","v":2})");
    // `utimensat` takes the access time first and the modification time second, both with their
    // nanoseconds.
    timespec const times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(modified()) << "the file was hashed again although nothing the map looks at changed";

    // A new modification time makes it read again, whichever way the content went.
    timespec const later[2] = { before.st_atim, { before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_TRUE(modified());
    // The approved bytes return with the size unchanged. The time set below is one second past the
    // previous one, so the file is read again, its hash matches the approval, and `modified` goes
    // back to false.
    write_text(path, R"({"id":"f","v":1})");
    timespec const latest[2] = { before.st_atim, { before.st_mtim.tv_sec + 2, before.st_mtim.tv_nsec } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), latest, 0), 0);
    EXPECT_FALSE(modified());
}
