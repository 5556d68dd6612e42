#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "flows/flow_files.h"
#include "flows/flow_transfer.h"
#include "flows/flow_trust.h"
#include "flows/review_codes.h"
#include "support/file_size_limit.h"
#include "support/flow_folders_fixture.h"
#include "support/unreadable_file.h"

using namespace zolta;
using namespace zolta::flows;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Imports through a validator that answers a fixed reply and records what it was asked.
class FlowTransferTest : public FlowFoldersFixture {
protected:
    // The worker is sent a JSON body with the document under "flow". Each one is recorded before
    // the reply is given, so refused imports are recorded too, and an empty record means that the
    // worker was never asked.
    Result<ImportFlowResult> import_file(fs::path const& path)
    {
        return import_flow_document(folders, path, [this](std::string const& body) -> Result<Json> {
            validated.push_back(Json::parse(body).at("flow"));
            return reply;
        });
    }

    // Writes to one fixed path outside the flows folder. The name "picked" differs from the ids
    // under test, so an id that comes out right was taken from the document and not from the file
    // name.
    Result<ImportFlowResult> import_text(std::string_view text)
    {
        auto const source = temp / "outside" / "picked.json";
        write_text(source, text);
        return import_file(source);
    }

    // Reads the trust file anew on each call. No trust file and no entry for the id both come out
    // as nullopt.
    std::optional<TrustEntry> trust_of(std::string const& id)
    {
        auto trust = flow_trust::read_trust(folders.flow_trust_path).value();
        auto found = trust.flows.find(id);
        if (found == trust.flows.end())
            return std::nullopt;
        return found->second;
    }

    // Accepts by default, without warnings. A test may assign another verdict, or a failed result
    // to act as a worker that cannot be reached.
    Result<Json> reply = Json { { "ok", true }, { "errors", Json::array() }, { "warnings", Json::array() } };
    std::vector<Json> validated;
};

}

TEST_F(FlowTransferTest, ImportsUnderTheFilesOwnIdThenUnderImportNames)
{
    auto const source = temp / "outside" / "picked.json";
    std::string const original = R"({"title": "T", "id": "shared", "nodes": []})";
    write_text(source, original);

    std::vector<std::string> stored;
    // The source never changes, so the rounds differ only in what is already stored: round 0 finds
    // "shared" free, round 1 takes "shared-import", and round 2 starts counting at 2 with
    // "shared-import-2".
    for (int round = 0; round < 3; ++round) {
        auto imported = import_file(source);
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(imported->renamed, round > 0);
        stored.push_back(imported->flow_id);
    }
    EXPECT_EQ(stored, (std::vector<std::string> { "shared", "shared-import", "shared-import-2" }));
    EXPECT_EQ(read_text(source), original);
    for (auto const& id : stored) {
        // The id inside the stored document follows the new name, and its keys come out sorted,
        // unlike those of the source. The doubled braces are how fmt writes a single literal
        // brace.
        EXPECT_EQ(*load_flow_file(folders, id).value(), fmt::format(R"({{"id":"{}","nodes":[],"title":"T"}})", id));
        auto entry = trust_of(id);
        ASSERT_TRUE(entry) << id;
        EXPECT_EQ(entry->state, "untrusted");
        EXPECT_EQ(entry->source, "import");
    }
    // The worker saw the document as it is in the file, before any renaming.
    ASSERT_EQ(validated.size(), 3u);
    // The third import was stored as "shared-import-2", yet the worker was asked about "shared".
    EXPECT_EQ(validated[2].at("id"), "shared");
    EXPECT_EQ(json::to_json_text(ImportFlowResult { "x", true, 2 }), R"({"flowId":"x","renamed":true,"warnings":2})");
}

TEST_F(FlowTransferTest, BuiltInFilesMakeTheirIdsTaken)
{
    // A built-in file that is not a starter flow counts as taken too.
    write_text(bundled_file("kit"), "{}");
    // With "kit" and "kit-import" both shipped, the search has to go on to "kit-import-2",
    // although the user's folder is empty. Taking one of the first two would hide a shipped flow
    // behind the import.
    write_text(bundled_file("kit-import"), "{}");
    auto imported = import_text(R"({"id": "kit"})");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->flow_id, "kit-import-2");
    EXPECT_EQ(loaded("kit-import-2")->at("id"), "kit-import-2");
    EXPECT_EQ(read_text(bundled_file("kit")), "{}");
}

TEST_F(FlowTransferTest, WorkerVerdictDecidesTheImport)
{
    struct Case {
        Json reply;
        std::optional<std::string> error;
        std::uint32_t warnings = 0;
    };
    // Acceptance takes the boolean true; the text "true" and the number 1 are refusals. Error
    // entries that are not strings are skipped, so the 3 vanishes from the joined message, and
    // with no text left the message ends in a full stop. Warnings are counted whatever their type,
    // but only in an array: "a" and an object make 2, whereas the next row's braces build an
    // object, which counts as 0.
    for (auto const& [worker_reply, error, warnings] : std::vector<Case> {
             { Json { { "ok", false }, { "errors", { "no start node", 3, "bad link" } } },
                 "File flow không hợp lệ: no start node; bad link" },
             { Json { { "ok", "true" }, { "errors", { 1 } } }, "File flow không hợp lệ." },
             { Json { { "ok", 1 } }, "File flow không hợp lệ." },
             { Json::array({ true }), "File flow không hợp lệ." },
             { Json { { "ok", true }, { "warnings", { "a", { { "b", 1 } } } } }, std::nullopt, 2 },
             { Json { { "ok", true }, { "warnings", { { "a", 1 } } } }, std::nullopt, 0 },
             { Json { { "ok", true } }, std::nullopt, 0 },
         }) {
        reply = worker_reply;
        // Frees the id, or the next import would be stored as "v-import" and the checks on "v"
        // would see an older file. This removes the flow file but not its trust entry, so the
        // refused rows stand before the accepted ones, where no entry for "v" exists yet.
        fs::remove(user_file("v"));
        auto imported = import_text(R"({"id": "v"})");
        if (error) {
            ASSERT_FALSE(imported) << worker_reply.dump();
            EXPECT_EQ(imported.error(), *error);
            EXPECT_FALSE(exists(user_file("v")));
            EXPECT_FALSE(trust_of("v"));
        } else {
            ASSERT_TRUE(imported) << worker_reply.dump() << ": " << imported.error();
            EXPECT_EQ(imported->warnings, warnings) << worker_reply.dump();
        }
    }
}

TEST_F(FlowTransferTest, FilesThatAreNoFlowsAreRefusedBeforeTheWorkerIsAsked)
{
    struct Case {
        std::string text;
        std::string message;
    };
    // The checks run from the outside in: encoding, JSON, object, id present as a string, id well
    // formed. The last row has a bad id as well, but its byte that is not UTF-8 is met first, so
    // it is reported as unreadable.
    for (auto const& [text, message] : std::vector<Case> {
             { "{\"id\": ", "File không phải JSON hợp lệ: " },
             { "[{\"id\": \"x\"}]", "File JSON phải là một object" },
             { "{\"title\": \"x\"}", "File flow thiếu trường 'id'" },
             { "{\"id\": 7}", "File flow thiếu trường 'id'" },
             { "{\"id\": \"../../etc/x\"}", "ID flow không hợp lệ: chỉ cho chữ, số, gạch dưới và gạch ngang" },
             { "{\"id\": \"a b\"}", "ID flow không hợp lệ: chỉ cho chữ, số, gạch dưới và gạch ngang" },
             { "{\"id\": \"caf\xE9\"}", "Không đọc được file: " },
         }) {
        auto imported = import_text(text);
        ASSERT_FALSE(imported) << text;
        EXPECT_TRUE(imported.error().starts_with(message)) << text << ": " << imported.error();
    }
    EXPECT_TRUE(import_file(temp / "nowhere.json").error().starts_with("Không đọc được file: "));
    EXPECT_TRUE(validated.empty());
    EXPECT_TRUE(fs::is_empty(folders.user_flows_dir));
}

TEST_F(FlowTransferTest, AWorkerFailureIsTheAnswerAndStoresNothing)
{
    // The worker's own error text must reach the user unchanged, not wrapped in the message for an
    // invalid flow, because the flow was never judged.
    reply = fail("Không gọi được worker để kiểm tra flow: refused");
    EXPECT_EQ(import_text(R"({"id": "w"})").error(), "Không gọi được worker để kiểm tra flow: refused");
    EXPECT_TRUE(fs::is_empty(folders.user_flows_dir));
    // No trust file appears either: the mark is not written ahead of the verdict.
    EXPECT_FALSE(exists(folders.flow_trust_path));
}

TEST_F(FlowTransferTest, AnImportThatCannotBeMarkedUntrustedIsRemovedAgain)
{
    // The empty id passes the character rule but can have no trust entry.
    auto imported = import_text(R"({"id": "", "nodes": []})");
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().starts_with("Không ghi được dấu chưa duyệt cho flow: ")) << imported.error();
    // The flow is stored first and marked second, so a failed mark has to take the file back. Left
    // in place it would be a flow from outside with no sign that it needs review.
    EXPECT_FALSE(exists(user_file("")));

    // When the flows folder cannot take the file, the write's message is the answer.
    folders.user_flows_dir = temp / "gone";
    EXPECT_TRUE(import_text(R"({"id": "x"})").error().starts_with("Không ghi được file flow: "));
}

// An export is the user's copy of the file as it stands, whatever it holds: a flow that no longer parses is
// taken out this way to be repaired.
TEST_F(FlowTransferTest, ExportCopiesTheBytesUnchanged)
{
    struct Case {
        char const* id;
        std::string bytes;
    };
    // The contents are chosen so that reading and rewriting them would show: odd spacing, JSON
    // that is cut off, a doubled key, no bytes at all, and 200 nested arrays.
    std::vector<Case> const cases = {
        { "hand", "{ \"z\":1,\n\t\"a\" : [ 2 ,3] }\n" },
        { "broken", R"({"id": "broken",)" },
        { "twice", R"({"id": "twice", "id": "again"})" },
        { "empty", "" },
        { "deep", std::string(200, '[') + std::string(200, ']') },
    };
    auto const target = temp / "exports" / "flow.json";
    fs::create_directories(target.parent_path());
    for (auto const& [id, bytes] : cases) {
        write_text(user_file(id), bytes);
        write_text(target, "an older, much longer export that must not leave a tail behind");
        // The answer is the target path as it was given.
        auto exported = export_flow_file(folders, id, target.string());
        ASSERT_TRUE(exported) << id << ": " << exported.error();
        EXPECT_EQ(*exported, target.string()) << id;
        EXPECT_EQ(read_text(target), bytes) << id;
    }

    // A flow the user has no copy of is exported from the shipped folder, again with its key order
    // untouched.
    write_text(bundled_file("chatgpt-ask"), "{\"b\":1,\"a\":2}");
    ASSERT_TRUE(export_flow_file(folders, "chatgpt-ask", (temp / "exports" / "b.json").string()));
    EXPECT_EQ(read_text(temp / "exports" / "b.json"), "{\"b\":1,\"a\":2}");
    // Exporting is no act of trust, so the flow gets no entry.
    EXPECT_FALSE(trust_of("hand"));
}

TEST_F(FlowTransferTest, ExportFailures)
{
    write_text(user_file("f"), "{}");
    write_text(user_file("latin1"), "\"\xE9\"");
    auto const target = (temp / "out.json").string();
    // Tidied up as a path, "x/../f" would name the existing flow "f"; the id is judged as written
    // and refused.
    EXPECT_EQ(export_flow_file(folders, "x/../f", target).error(),
        "Flow ID không hợp lệ: chỉ cho chữ, số, gạch dưới và gạch ngang");
    EXPECT_EQ(export_flow_file(folders, "missing", target).error(), "Không tìm thấy flow: missing");
    // Copying bytes unchanged still requires valid UTF-8. Broken JSON can be exported, a broken
    // encoding cannot.
    EXPECT_TRUE(export_flow_file(folders, "latin1", target).error().starts_with("Không đọc được file flow: "));
    EXPECT_FALSE(exists(target));
    // The target's folder must exist already; a failed export does not create it.
    EXPECT_TRUE(export_flow_file(folders, "f", (temp / "no-folder" / "out.json").string()).error().starts_with("Không ghi được file: "));
    EXPECT_FALSE(exists(temp / "no-folder"));
}

TEST_F(FlowTransferTest, DuplicatesGetCopyNamesAndCopyTitles)
{
    write_text(user_file("src"), R"({"id": "src", "title": "T", "cover_image": "zolta:cover", "nodes": [1]})");
    write_text(user_file("untitled"), R"({"id": "untitled", "title": 5})");

    struct Case {
        char const* source;
        char const* new_id;
        char const* title;
    };
    // The rows build on one another and cannot be reordered. The second finds "src-copy" taken by
    // the first and moves on to "-2". The third copies that first copy, so its id and its title
    // each gain another suffix. In the last row the title is the number 5, which is no title, so
    // the id takes its place.
    for (auto const& [source, new_id, title] : std::vector<Case> {
             { "src", "src-copy", "T (Copy)" },
             { "src", "src-copy-2", "T (Copy)" },
             { "src-copy", "src-copy-copy", "T (Copy) (Copy)" },
             { "untitled", "untitled-copy", "untitled (Copy)" },
         }) {
        auto duplicated = duplicate_flow_inner(folders, source);
        ASSERT_TRUE(duplicated) << source << ": " << duplicated.error();
        EXPECT_EQ(*duplicated, new_id);
        auto copy = loaded(new_id);
        ASSERT_TRUE(copy) << new_id;
        EXPECT_EQ(copy->at("id"), new_id);
        EXPECT_EQ(copy->at("title"), title);
    }
    // Apart from id and title the copy matches its source, including the request for a captured
    // cover.
    EXPECT_EQ(loaded("src-copy")->at("cover_image"), "zolta:cover");
    EXPECT_EQ(loaded("src-copy")->at("nodes"), nlohmann::ordered_json::array({ 1 }));
}

TEST_F(FlowTransferTest, DuplicatingABuiltInFlowWritesOnlyTheUsersCopy)
{
    write_text(bundled_file("gemini-ask"), R"({"id": "gemini-ask"})");
    // A built-in file that is not a starter flow still takes its id.
    write_text(bundled_file("gemini-ask-copy"), "{}");
    auto duplicated = duplicate_flow_inner(folders, "gemini-ask");
    ASSERT_TRUE(duplicated) << duplicated.error();
    // The shipped "gemini-ask-copy" is not a starter flow and is missing from listings, yet its id
    // is passed over like a listed one.
    EXPECT_EQ(*duplicated, "gemini-ask-copy-2");
    EXPECT_TRUE(exists(user_file("gemini-ask-copy-2")));
    EXPECT_EQ(read_text(bundled_file("gemini-ask")), R"({"id": "gemini-ask"})");
    // Duplicating must not leave a copy under the source's own id, which would hide the shipped
    // flow.
    EXPECT_FALSE(exists(user_file("gemini-ask")));
}

TEST_F(FlowTransferTest, DuplicateFailures)
{
    write_text(user_file("array"), "[]");
    write_text(user_file("broken"), "{");
    write_text(user_file("latin1"), "\"\xE9\"");
    EXPECT_EQ(duplicate_flow_inner(folders, "a.b").error(), "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed");
    EXPECT_EQ(duplicate_flow_inner(folders, "missing").error(), "Flow file not found: missing.json");
    EXPECT_EQ(duplicate_flow_inner(folders, "array").error(), "Flow JSON root must be an object");
    EXPECT_TRUE(duplicate_flow_inner(folders, "broken").error().starts_with("Failed to parse flow JSON: "));
    EXPECT_TRUE(duplicate_flow_inner(folders, "latin1").error().starts_with("Failed to read flow file: "));
    // The root is checked before an id is claimed for good, so a refused source leaves no empty
    // copy behind.
    EXPECT_FALSE(exists(user_file("array-copy")));
}

TEST_F(FlowTransferTest, ADuplicateInheritsTheNeedForReview)
{
    // Three sources with different standing: one marked as untrusted, one approved as it now is,
    // and one without an entry. Only the first passes something on.
    write_text(user_file("imported"), R"({"id": "imported"})");
    ASSERT_TRUE(flow_trust::mark_untrusted(folders.flow_trust_path, folders.user_flows_dir, "imported", "rest"));
    write_text(user_file("approved"), R"({"id": "approved"})");
    auto hash = flow_trust::hash_of_flow_file(folders.user_flows_dir, "approved");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(flow_trust::approve(folders.flow_trust_path, folders.user_flows_dir, "approved", *hash));
    write_text(user_file("own"), R"({"id": "own"})");

    ASSERT_TRUE(duplicate_flow_inner(folders, "imported"));
    ASSERT_TRUE(duplicate_flow_inner(folders, "approved"));
    ASSERT_TRUE(duplicate_flow_inner(folders, "own"));
    auto copy_of_imported = trust_of("imported-copy");
    ASSERT_TRUE(copy_of_imported);
    EXPECT_EQ(copy_of_imported->state, "untrusted");
    // The copy keeps the original "rest" as its source, so the user can still see where the flow
    // came from.
    EXPECT_EQ(copy_of_imported->source, "rest");
    // An approved flow gives an unmarked copy. The approval itself is not copied, as it belongs to
    // a hash and the copy has another id and title.
    EXPECT_FALSE(trust_of("approved-copy"));
    EXPECT_FALSE(trust_of("own-copy"));
}

// Whether a copy needs the mark of review is read from the trust file; while that file cannot be read, only a
// built-in flow that no file of the user's shadows is known to need none, as it is known to the worker that runs
// it. The refusal names the file that could not be read.
TEST_F(FlowTransferTest, WithTheTrustFileUnreadableOnlyABuiltInFlowIsCopied)
{
    write_text(user_file("mine"), R"({"id": "mine", "title": "Mine"})");
    write_text(bundled_file("chatgpt-ask"), R"({"id": "chatgpt-ask", "title": "Ask"})");
    for (auto const& cause : unreadable_file_causes()) {
        SCOPED_TRACE(cause.name);
        cause.make(folders.flow_trust_path);
        auto refused = duplicate_flow_inner(folders, "mine");
        ASSERT_FALSE(refused) << "a copy that may need review would stand there unmarked";
        // Looks for the path anywhere in the message, since the wording around it depends on the
        // cause.
        EXPECT_NE(refused.error().find(quoted_path(folders.flow_trust_path)), std::string::npos) << refused.error();
        EXPECT_FALSE(exists(user_file("mine-copy")));

        auto copied = duplicate_flow_inner(folders, "chatgpt-ask");
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(*copied, "chatgpt-ask-copy");
        EXPECT_EQ(Json::parse(read_text(user_file("chatgpt-ask-copy")))["title"], "Ask (Copy)");
        // Clears the copy and the trust path, so every cause starts from the same state and the
        // copy gets the plain "-copy" id again.
        fs::remove(user_file("chatgpt-ask-copy"));
        fs::remove_all(folders.flow_trust_path);
    }
}

TEST_F(FlowTransferTest, ACopyThatCannotBeMarkedForReviewIsRemovedAgain)
{
    write_text(user_file("imported"), R"({"id": "imported"})");
    // Enough entries that the trust file cannot be written again while writes past 4 KiB fail.
    TrustFile trust { .version = 1, .flows = {} };
    auto untrusted = [](std::string source, char digit) {
        return TrustEntry { .state = "untrusted", .source = std::move(source), .hash = std::string(64, digit),
            .approved_at = std::nullopt, .first_run_done = false };
    };
    // There are 65 entries with a hash of 64 characters each, so the hashes alone take 4160 bytes,
    // already more than the 4096 allowed below. The file is written here, before the limit
    // applies.
    trust.flows["imported"] = untrusted("rest", 'a');
    for (int index = 0; index < 64; ++index)
        trust.flows[fmt::format("other-{}", index)] = untrusted("import", 'b');
    ASSERT_TRUE(flow_trust::write_trust_atomic(folders.flow_trust_path, trust));

    // Declared outside the block so that the limit covers the duplication alone and is gone when
    // the results are checked.
    Result<std::string> duplicated;
    {
        // The copy is far smaller than 4096 bytes and can be written, while the trust file cannot.
        // That brings about the case wanted here: a file stored and a mark that fails.
        FileSizeLimit full_disk(4096);
        // Without a working limit the duplication would succeed and the test would blame the wrong
        // thing.
        ASSERT_TRUE(full_disk.active());
        duplicated = duplicate_flow_inner(folders, "imported");
    }
    ASSERT_FALSE(duplicated) << "the copy would run unreviewed";
    EXPECT_TRUE(duplicated.error().starts_with("Failed to mark the copy for review: ")) << duplicated.error();
    EXPECT_FALSE(exists(user_file("imported-copy")));
    EXPECT_FALSE(trust_of("imported-copy"));
}

TEST_F(FlowTransferTest, FreeIdsIgnoreNothingThatSitsUnderTheName)
{
    // The link points nowhere, so a check that follows links would call the name free. The claim
    // has to look at the entry itself.
    fs::create_symlink(temp / "nowhere", user_file("link"));
    fs::create_directories(user_file("dir"));
    EXPECT_FALSE(is_free_flow_id(folders, "link"));
    EXPECT_FALSE(is_free_flow_id(folders, "dir"));
    EXPECT_TRUE(is_free_flow_id(folders, "free"));

    auto imported = import_text(R"({"id": "dir"})");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->flow_id, "dir-import");
    write_text(user_file("src"), R"({"id": "src"})");
    fs::create_symlink(temp / "nowhere", user_file("src-copy"));
    fs::create_directories(user_file("src-copy-2"));
    // "src-copy" is a dangling link and "src-copy-2" a folder; neither is a flow, but both occupy
    // their names. The checks below show that they were stepped over and not replaced.
    EXPECT_EQ(duplicate_flow_inner(folders, "src"), "src-copy-3");
    EXPECT_TRUE(fs::is_symlink(user_file("src-copy")));
    EXPECT_TRUE(fs::is_directory(user_file("src-copy-2")));
}

// Copies and imports made at the same moment each claim an id of their own: none is handed out twice, and every
// file holds the flow under the id its name gives.
TEST_F(FlowTransferTest, CopiesAndImportsMadeAtOnceGetDistinctIds)
{
    write_text(user_file("src"), R"({"id": "src", "title": "T", "nodes": []})");
    auto const source = temp / "outside" / "picked.json";
    write_text(source, R"({"id": "picked", "nodes": []})");
    constexpr int COPIES = 40;
    constexpr int IMPORTS = 12;

    // Counts every caller, so none proceeds until all 52 have arrived, which makes them compete
    // for the same first free id. The count has to match the number of threads started, or they
    // would wait forever.
    std::latch start(COPIES + IMPORTS);
    // Both vectors have their full size before the threads start. Each thread then writes its own
    // element, which needs no lock, and nothing is moved in memory meanwhile.
    std::vector<Result<std::string>> copies(COPIES);
    std::vector<Result<ImportFlowResult>> imports(IMPORTS);
    {
        // The threads join when this vector goes out of scope, so the block has to end before the
        // results are read.
        std::vector<std::jthread> callers;
        for (int index = 0; index < COPIES; ++index) {
            // The index is captured by value because the loop variable moves on while the thread
            // runs.
            callers.emplace_back([&, index] {
                start.arrive_and_wait();
                copies[index] = duplicate_flow_inner(folders, "src");
            });
        }
        for (int index = 0; index < IMPORTS; ++index) {
            callers.emplace_back([&, index] {
                start.arrive_and_wait();
                // Uses a validator of its own instead of import_file, whose validator appends to a
                // shared vector and would race here.
                imports[index] = import_flow_document(folders, source, [](std::string const&) -> Result<Json> { return Json { { "ok", true } }; });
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
    }
    // A set drops repeats, so 52 members mean that no id was handed out twice.
    EXPECT_EQ(ids.size(), std::size_t { COPIES + IMPORTS });
    // The highest numbers show that no id was skipped. Forty copies run from "src-copy" through
    // "src-copy-2" to "src-copy-40". Twelve imports are "picked", "picked-import", and then "-2"
    // to "-11", hence the one less.
    EXPECT_TRUE(ids.contains("src-copy") && ids.contains(fmt::format("src-copy-{}", COPIES)));
    EXPECT_TRUE(ids.contains("picked") && ids.contains(fmt::format("picked-import-{}", IMPORTS - 1)));
    for (auto const& id : ids) {
        auto stored = loaded(id);
        ASSERT_TRUE(stored) << id << ": " << stored.error();
        EXPECT_EQ(stored->at("id"), id);
    }
    // The folder holds 40 copies, 12 imports and the source, 53 entries, so no temporary or
    // abandoned file is left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(folders.user_flows_dir), fs::directory_iterator {}), COPIES + IMPORTS + 1);
}

// An id too long for a file name is refused with one clear message by every flow command, before any file is
// touched; an id of the longest length works, and a new id that would grow past it is refused naming that new id.
TEST_F(FlowTransferTest, IdsTooLongForAFileNameAreRefusedEverywhere)
{
    // One byte past the limit of 250. With ".json" added, an id of 250 bytes makes a name of 255,
    // the longest that common file systems take.
    std::string const too_long(MAX_FLOW_ID_BYTES + 1, 'a');
    write_text(temp / "outside" / "long.json", Json({ { "id", too_long } }).dump());
    auto const target = (temp / "outside" / "export.json").string();
    FlowMetaUpdate const update { .title = "T", .description = std::nullopt, .tags = {}, .cover_image = std::nullopt };
    struct Case {
        char const* name;
        // The commands return results of different types, so each is wrapped to yield its error
        // text. The calls run in the loop below, not while the table is built.
        std::function<std::string()> error;
    };
    // Success becomes a text of its own, so a command that wrongly accepts the id fails the
    // comparison under its name.
    auto const error_of = [](auto const& result) { return result ? std::string("no error") : result.error(); };
    std::vector<Case> const cases = {
        { "load", [&] { return error_of(load_flow_file(folders, too_long)); } },
        { "save", [&] { return error_of(save_flow_file(folders, Json { { "id", too_long } })); } },
        { "metadata", [&] { return error_of(save_flow_meta(folders, too_long, update)); } },
        { "delete", [&] { return error_of(delete_flow_file(folders, too_long)); } },
        { "export", [&] { return error_of(export_flow_file(folders, too_long, target)); } },
        { "duplicate", [&] { return error_of(duplicate_flow_inner(folders, too_long)); } },
        { "import", [&] { return error_of(import_file(temp / "outside" / "long.json")); } },
        { "approve", [&] { return error_of(flow_trust::approve(folders.flow_trust_path, folders.user_flows_dir, too_long, "h")); } },
        { "first run", [&] { return error_of(flow_trust::mark_flow_first_run_done(folders.flow_trust_path, too_long)); } },
    };
    for (auto const& test : cases)
        EXPECT_EQ(test.error(), FLOW_ID_TOO_LONG) << test.name;
    EXPECT_TRUE(fs::is_empty(folders.user_flows_dir));
    EXPECT_FALSE(exists(target));

    // A new id too long for a file name is refused with that id named, not the one it was made from.
    std::string const longest(MAX_FLOW_ID_BYTES, 'b');
    // An id at the limit can be saved and loaded, but it leaves no room for a suffix: "-copy"
    // would bring it to 255 bytes.
    ASSERT_TRUE(save_flow_file(folders, Json { { "id", longest } }));
    EXPECT_EQ(loaded(longest)->at("id"), longest);
    EXPECT_EQ(error_of(duplicate_flow_inner(folders, longest)),
        fmt::format("Invalid flow ID: the new id \"{}-copy\" would be longer than 250 bytes, too long for a file name",
            longest));
    // With 245 bytes the first "-copy" fits exactly, at 250. The second copy needs "-copy-2", two
    // bytes more, and is refused at 252.
    std::string const room_for_one_copy(MAX_FLOW_ID_BYTES - 5, 'c');
    ASSERT_TRUE(save_flow_file(folders, Json { { "id", room_for_one_copy } }));
    EXPECT_EQ(duplicate_flow_inner(folders, room_for_one_copy), room_for_one_copy + "-copy");
    EXPECT_EQ(error_of(duplicate_flow_inner(folders, room_for_one_copy)),
        new_flow_id_too_long(room_for_one_copy + "-copy-2"));
    write_text(temp / "outside" / "longest.json", Json({ { "id", longest } }).dump());
    // The document's own id is short enough, but it is taken by the flow saved above, and
    // "-import" would make it 257 bytes.
    EXPECT_EQ(error_of(import_file(temp / "outside" / "longest.json")), new_flow_id_too_long(longest + "-import"));
    // Deleting frees the id, so the same file now imports under its own name without a suffix. The
    // import after that finds the id taken again and is refused.
    EXPECT_TRUE(delete_flow_file(folders, longest));
    auto first_import = import_file(temp / "outside" / "longest.json");
    ASSERT_TRUE(first_import) << first_import.error();
    EXPECT_EQ(first_import->flow_id, longest);
    EXPECT_EQ(error_of(import_file(temp / "outside" / "longest.json")),
        fmt::format("Invalid flow ID: the new id \"{}-import\" would be longer than 250 bytes, too long for a file name",
            longest));
}
