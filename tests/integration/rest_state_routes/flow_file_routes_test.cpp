/*
 * Exercises the flow routes over REST and then looks behind them, at the bundled folder, the user
 * folder and the trust file. A save writes a sorted JSON document into the user folder and leaves
 * an untrusted entry with the digest of the stored bytes, so file and entry are checked as a pair.
 * Reads and copies take the user's file before the bundled one of the same id, and deletions touch
 * the user's file alone. Later tests put the same routes under failing writes, racing clients, a
 * lowered memory budget and ids past the length limit.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"
#include "flows/flow_files.h"
#include "flows/flow_trust.h"
#include "net/http_server.h"
#include "rest_state_fixture.h"
#include "shell/commands/command_domains.h"
#include "store/signed_download.h"
#include "support/bound_commands.h"
#include "support/calls_at_once.h"
#include "support/document_budget_limit.h"
#include "support/file_size_limit.h"
#include "support/naming_calls.h"
#include "support/test_signer.h"
#include "support/unreadable_file.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// Shared by the save, read and duplicate cases. The delete route answers a shorter text, which its
// own test spells out.
constexpr char const* INVALID_ID = "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed";

// The helpers look at the folders and the trust file directly, past the routes, so that an answer
// can be held against what is really stored.
class FlowFileRoutesTest : public RestStateFixture {
protected:
    void TearDown() override
    {
        // The lock is not part of the test's state but global to the process. Left broken by one
        // test, it would make the saves of every later test in this run fail.
        flow_trust::TRUST_LOCK.repair_for_testing();
        RestStateFixture::TearDown();
    }

    // The id goes into the name unchecked, so tests can also place files whose names no save would
    // accept, such as ".hidden".
    std::filesystem::path user_file(std::string const& id) const { return state->user_flows_dir() / (id + ".json"); }
    std::filesystem::path bundled_file(std::string const& id) const { return bundled_flows_dir() / (id + ".json"); }

    // Reads the trust file anew at each call, so it shows what the last request left on disk. The
    // entry is returned as a copy because the parsed file ends with the call.
    std::optional<TrustEntry> trust_entry(std::string const& id) const
    {
        auto file = flow_trust::read_trust(state->flow_trust_path()).value();
        auto found = file.flows.find(id);
        return found == file.flows.end() ? std::nullopt : std::optional(found->second);
    }

    // Lists every name in the folder, not just flows, so that a temporary file left behind shows
    // up in a before and after comparison. The names are sorted because a directory iterator
    // promises no order.
    std::vector<std::string> user_flow_files() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(state->user_flows_dir()))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    // A file replaced by a new one under the same name gets another inode even when its bytes are
    // equal, which comparing the text would miss. A path that cannot be examined gives 0.
    static ino_t inode_of(std::filesystem::path const& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // Takes any JSON value, not only an object, so that the refusal cases can send arrays and
    // plain text through it too.
    zolta::HttpResponse save(Json const& body) { return send_json(HttpMethod::Post, "/api/v1/flows", body); }
};

}

// Five files go in and three flows come out: the user's "shared" hides the bundled one, the file
// that does not parse is dropped without failing the listing, and the dot file is passed over.
TEST_F(FlowFileRoutesTest, ListMergesBuiltInAndUserFlows)
{
    // Start-up seeding may have copied starter flows; this suite starts from empty folders.
    for (auto const& name : user_flow_files())
        std::filesystem::remove(state->user_flows_dir() / name);
    EXPECT_EQ(get("/api/v1/flows").body, "[]");

    write_text(bundled_file("zeta"), R"({"id":"zeta","title":"Built-in zeta"})");
    write_text(bundled_file("shared"), R"({"id":"shared","title":"Built-in"})");
    write_user_flow("shared", { { "id", "shared" }, { "title", "Mine" } });
    // The inner braces make the array ["t", 1], not an object, because their elements are not
    // pairs. The listing keeps only the text, so the tags come back as ["t"].
    write_user_flow("Alpha", { { "id", "Alpha" }, { "tags", { "t", 1 } } });
    write_text(user_file("broken"), "{ not json");
    write_text(user_file(".hidden"), R"({"id":"hidden"})");

    auto listed = get("/api/v1/flows");
    ASSERT_EQ(listed.status, 200);
    // Compared as raw text because that also pins the order of the members, and shows that a
    // missing title or description is sent as null instead of being left out.
    EXPECT_TRUE(listed.body.starts_with(R"([{"id":"Alpha","title":null,"description":null,"tags":["t"],)")) << listed.body;
    auto flows = body_of(listed);
    std::vector<std::string> ids;
    for (auto const& flow : flows)
        ids.push_back(flow["id"]);
    EXPECT_EQ(ids, (std::vector<std::string> { "Alpha", "shared", "zeta" }));
    EXPECT_EQ(flows[1]["title"], "Mine");
    EXPECT_EQ(flows[1]["filePath"], path_text(user_file("shared")));
    EXPECT_EQ(flows[2]["filePath"], path_text(bundled_file("zeta")));
}

// A trust file that cannot be read takes no flow out of the listing, and the answer says which file that is. A
// copy of a flow that may need review is refused, naming the same file.
TEST_F(FlowFileRoutesTest, AnUnreadableTrustFileLeavesEveryFlowListed)
{
    // The listing below must hold exactly two ids, so whatever the user folder already contains is
    // cleared first.
    for (auto const& name : user_flow_files())
        std::filesystem::remove(state->user_flows_dir() / name);
    write_text(bundled_file("zeta"), R"({"id":"zeta"})");
    write_user_flow("mine", { { "id", "mine" }, { "title", "Mine" } });
    auto const trust_file = quoted_path(state->flow_trust_path());
    for (auto const& cause : unreadable_file_causes()) {
        SCOPED_TRACE(cause.name);
        // Each cause may leave something different at this path, a plain file or a directory, so
        // the whole of it is removed before the next one is made.
        std::filesystem::remove_all(state->flow_trust_path());
        cause.make(state->flow_trust_path());
        auto listed = get("/api/v1/flows");
        ASSERT_EQ(listed.status, 200) << listed.body;
        std::vector<std::string> ids;
        for (auto const& flow : body_of(listed))
            ids.push_back(flow["id"]);
        EXPECT_EQ(ids, (std::vector<std::string> { "mine", "zeta" }));
        auto const notice = listed.header("x-zolta-notice");
        ASSERT_TRUE(notice);
        // The notice holds Vietnamese text and travels percent-encoded in the header, so it is
        // decoded before its wording is compared. Only the start is fixed, as the reason after the
        // colon differs from cause to cause.
        auto const decoded = net::percent_decode(*notice);
        EXPECT_TRUE(decoded.starts_with("Không đọc được sổ tin cậy " + trust_file + ": ")) << decoded;

        auto copy = send_empty(HttpMethod::Post, "/api/v1/flows/mine/duplicate");
        EXPECT_EQ(copy.status, 500) << copy.body;
        EXPECT_NE(error_of(copy).find(trust_file), std::string::npos) << copy.body;
        EXPECT_FALSE(std::filesystem::exists(user_file("mine-copy")));
    }
    // A trust file that does not exist is an ordinary state, not an unreadable one: the notice
    // goes away with it.
    std::filesystem::remove_all(state->flow_trust_path());
    EXPECT_FALSE(get("/api/v1/flows").header("x-zolta-notice"));
}

// Follows one flow through save, read, approval and a second save, to show that the stored text,
// the digest in the trust file and the answer of the read route stay in step.
TEST_F(FlowFileRoutesTest, SaveWritesSortedDocumentsAndMarksThemUntrusted)
{
    // A key given twice keeps its later value.
    auto reply = send_raw(HttpMethod::Post, "/api/v1/flows", R"({"id":"f1","b":1,"a":{"d":1,"c":[2,{"y":1,"x":0}]},"b":2})",
        "application/json");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, Json({ { "id", "f1" }, { "ok", true }, { "path", path_text(user_file("f1")) } }).dump());

    std::string const stored = read_text(user_file("f1"));
    // The stored form has keys sorted at every depth, two spaces of indent and no newline at the
    // end. Array elements keep their order: 2 stays before the object, whose own keys y and x are
    // swapped.
    EXPECT_EQ(stored,
        "{\n  \"a\": {\n    \"c\": [\n      2,\n      {\n        \"x\": 0,\n        \"y\": 1\n      }\n    ],\n"
        "    \"d\": 1\n  },\n  \"b\": 2,\n  \"id\": \"f1\"\n}");
    auto entry = trust_entry("f1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, "untrusted");
    EXPECT_EQ(entry->source, "rest");
    // The digest is taken over the bytes of the file, not over the request body, which had another
    // key order and a repeated key.
    EXPECT_EQ(entry->hash, sha256_hex(stored));
    EXPECT_FALSE(entry->approved_at);

    auto read = get("/api/v1/flows/f1");
    EXPECT_EQ(read.status, 200);
    // The same document as the file holds, sent without the indentation.
    EXPECT_EQ(read.body, R"({"a":{"c":[2,{"x":0,"y":1}],"d":1},"b":2,"id":"f1"})");

    // A file written by hand is answered in its own order until a save writes it again.
    write_text(user_file("f2"), R"({"id": "f2", "b": 1, "a": {"d": 1, "c": 2}})");
    auto hand_written = get("/api/v1/flows/f2");
    EXPECT_EQ(hand_written.body, R"({"id":"f2","b":1,"a":{"d":1,"c":2}})");
    ASSERT_EQ(send_raw(HttpMethod::Put, "/api/v1/flows/f2", hand_written.body, "application/json").status, 200);
    EXPECT_EQ(get("/api/v1/flows/f2").body, R"({"a":{"c":2,"d":1},"b":1,"id":"f2"})");

    // An approved flow must be approved again after a REST save.
    ASSERT_TRUE(flow_trust::approve(state->flow_trust_path(), state->user_flows_dir(), "f1", entry->hash));
    // Makes sure the approval really took, since otherwise the untrusted state checked after the
    // next save would prove nothing.
    ASSERT_EQ(trust_entry("f1")->state, "approved");
    ASSERT_EQ(save({ { "id", "f1" }, { "v", 2 } }).status, 200);
    EXPECT_EQ(trust_entry("f1")->state, "untrusted");
    EXPECT_EQ(trust_entry("f1")->hash, sha256_hex(read_text(user_file("f1"))));

    // PUT names the file by the body's id alone.
    auto put = send_json(HttpMethod::Put, "/api/v1/flows/abc", { { "id", "xyz" } });
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(body_of(put)["id"], "xyz");
    EXPECT_TRUE(std::filesystem::exists(user_file("xyz")));
    EXPECT_FALSE(std::filesystem::exists(user_file("abc")));
}

// A refused save must leave no trace at all: no flow file, and no trust file where there was none
// before.
TEST_F(FlowFileRoutesTest, SaveRefusals)
{
    // The folder may already hold starter flows, so the test compares it with its earlier self
    // instead of expecting it to be empty.
    auto const before = user_flow_files();
    struct Case {
        Json body;
        std::string error;
    };
    // The shape is judged before the characters. An id that is missing or not a string, or a root
    // that is not an object, gets the first message, while a string id that is empty or holds
    // other characters gets the second. The "ä" case shows that only ASCII letters count as
    // alphanumeric.
    std::vector<Case> const cases = {
        { { { "id", 5 } }, "Flow JSON must have an 'id' field" },
        { { { "title", "no id" } }, "Flow JSON must have an 'id' field" },
        { Json::array({ { { "id", "a" } } }), "Flow JSON must have an 'id' field" },
        { "text", "Flow JSON must have an 'id' field" },
        { { { "id", "" } }, INVALID_ID },
        { { { "id", "a b" } }, INVALID_ID },
        { { { "id", "a.b" } }, INVALID_ID },
        { { { "id", "../x" } }, INVALID_ID },
        { { { "id", "ä" } }, INVALID_ID },
    };
    for (auto const& entry : cases) {
        auto reply = save(entry.body);
        EXPECT_EQ(reply.status, 400) << entry.body.dump();
        EXPECT_EQ(error_of(reply), entry.error) << entry.body.dump();
    }
    EXPECT_EQ(send_raw(HttpMethod::Post, "/api/v1/flows", "{", "application/json").status, 400);
    // The body itself would be a valid flow. The content type alone earns the 415.
    EXPECT_EQ(send_raw(HttpMethod::Post, "/api/v1/flows", R"({"id":"x"})", "text/plain").status, 415);
    EXPECT_EQ(user_flow_files(), before);
    EXPECT_FALSE(std::filesystem::exists(state->flow_trust_path()));
}

// The mark is written before the file, so a save whose mark cannot be written writes nothing: no new file, and
// no new content in an existing one, stands there without its mark.
TEST_F(FlowFileRoutesTest, SaveThatCannotBeMarkedWritesNothing)
{
    // Written straight to disk because a save would need the lock that is broken on the next line.
    write_user_flow("old", { { "id", "old" }, { "v", 1 } });
    flow_trust::TRUST_LOCK.break_for_testing();

    auto fresh = save({ { "id", "fresh" } });
    EXPECT_EQ(fresh.status, 500);
    EXPECT_EQ(error_of(fresh), "Trust ledger error: Không khoá được sổ tin cậy");
    EXPECT_FALSE(std::filesystem::exists(user_file("fresh")));

    auto existing = save({ { "id", "old" }, { "v", 2 } });
    EXPECT_EQ(existing.status, 500);
    EXPECT_EQ(Json::parse(read_text(user_file("old")))["v"], 1);
}

// A save answers its own outcome whatever happens to the file after it was written: its mark holds the digest of
// what it wrote, so a deletion that takes the file at once makes no "Trust ledger error" of it.
TEST_F(FlowFileRoutesTest, ASaveWhoseFileIsDeletedAtOnceStillAnswersItsOwnOutcome)
{
    std::string const target = user_file("brief").string();
    {
        // The path is compared so that only the flow's own file is removed; any other file named
        // during the save is left alone. The hook lives in its own block and is gone before the
        // checks run.
        AfterNaming const delete_at_once([&](char const* named) {
            if (target == named)
                std::filesystem::remove(target);
        });
        auto reply = save({ { "id", "brief" } });
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    // Also proves that the hook fired. Had it never matched the path, the 200 above would only
    // show an ordinary save.
    EXPECT_FALSE(std::filesystem::exists(user_file("brief")));
}

// Saves and deletions of one flow racing each other: each answers what happened (a deletion that finds the file
// already gone succeeds), none answers 500, and afterwards the file stands there exactly when its untrusted mark
// does, with the digest of the file.
TEST_F(FlowFileRoutesTest, SavesAndDeletionsRacingEachOtherAnswerWhatHappened)
{
    // Which call wins differs from run to run, so the race is repeated. Each round first saves the
    // flow again, so that the deletions have something to take.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(save({ { "id", "raced" }, { "round", round } }).status, 200);
        // One save against three deletions. At most one deletion can take a given file, so the
        // others regularly meet one that is already gone.
        auto const replies = calls_at_once(4, [this, round](int index) {
            if (index == 0)
                return send_json(HttpMethod::Put, "/api/v1/flows/raced", { { "id", "raced" }, { "round", round }, { "again", true } });
            return send_empty(HttpMethod::Delete, "/api/v1/flows/raced");
        });
        for (auto const& reply : replies)
            EXPECT_EQ(reply.status, 200) << "round " << round << ": " << reply.body;
        auto const entry = trust_entry("raced");
        // Either end is accepted, depending on whether the save or a deletion came last. A file
        // without an entry, or an entry without a file, is not.
        ASSERT_EQ(std::filesystem::exists(user_file("raced")), entry.has_value()) << "round " << round;
        if (entry) {
            EXPECT_EQ(entry->state, "untrusted");
            EXPECT_EQ(entry->hash, sha256_hex(read_text(user_file("raced"))));
        }
    }
}

// The failing write must hit the flow file and not the mark. The "Write error: " prefix tells them
// apart, as a mark that cannot be written is answered with "Trust ledger error" instead.
TEST_F(FlowFileRoutesTest, ASaveThatFailsPartWayKeepsTheOldFlow)
{
    write_user_flow("old", { { "id", "old" }, { "v", 1 } });
    auto const before = user_flow_files();
    auto const old_text = read_text(user_file("old"));

    HttpResponse reply;
    {
        // Writes past 4 KiB fail, as on a disk that fills up part way through the file.
        FileSizeLimit full_disk(4096);
        // Without a working limit the save would succeed, and the checks below would fail for a
        // misleading reason.
        ASSERT_TRUE(full_disk.active());
        // The description alone is 16 KiB, four times the limit, so the write starts and then
        // breaks off. The limit ends with the block, before the test touches files again.
        reply = save({ { "id", "old" }, { "description", std::string(16 * 1024, 'x') } });
    }
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(error_of(reply).starts_with("Write error: ")) << reply.body;
    EXPECT_EQ(read_text(user_file("old")), old_text);
    EXPECT_EQ(user_flow_files(), before) << "no temporary file stays behind";
}

// The bundled flow is answered until a user file with the same id exists; after that the user's
// file wins.
TEST_F(FlowFileRoutesTest, Read)
{
    write_text(bundled_file("builtin"), R"({"id":"builtin","from":"bundle"})");
    EXPECT_EQ(body_of(get("/api/v1/flows/builtin"))["from"], "bundle");
    write_user_flow("builtin", { { "id", "builtin" }, { "from", "user" } });
    EXPECT_EQ(body_of(get("/api/v1/flows/builtin"))["from"], "user");

    write_text(user_file("notjson"), "{ nope");
    // The byte 0xFF never occurs in UTF-8, so this file is refused as text, with "Read error: ",
    // before the question of valid JSON arises.
    write_text(user_file("notutf8"), "{\"id\":\"\xff\"}");
    write_text(user_file("array"), "[1,2]");
    // Reading does not ask for an object: an array comes back as it stands, though saving or
    // duplicating the same document is refused.
    EXPECT_EQ(get("/api/v1/flows/array").body, "[1,2]");

    struct Case {
        std::string id;
        int status;
        std::string error_prefix;
    };
    // Only prefixes are given because the parser's own words follow them. In "a%20b" the escape is
    // decoded first, so the id that gets checked contains a space.
    std::vector<Case> const cases = {
        { "missing", 404, "Flow not found: missing" },
        { "a.b", 400, INVALID_ID },
        { "a%20b", 400, INVALID_ID },
        { "notjson", 500, "Parse error: " },
        { "notutf8", 500, "Read error: " },
    };
    for (auto const& entry : cases) {
        auto reply = get("/api/v1/flows/" + entry.id);
        EXPECT_EQ(reply.status, entry.status) << entry.id;
        EXPECT_TRUE(error_of(reply).starts_with(entry.error_prefix)) << entry.id << ": " << reply.body;
    }
}

TEST_F(FlowFileRoutesTest, Delete)
{
    ASSERT_EQ(save({ { "id", "gone" } }).status, 200);
    // A second flow shows that a deletion takes its own entry out of the trust file and leaves the
    // others.
    ASSERT_EQ(save({ { "id", "kept" } }).status, 200);
    ASSERT_TRUE(trust_entry("gone"));

    auto deleted = send_empty(HttpMethod::Delete, "/api/v1/flows/gone");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(user_file("gone")));
    EXPECT_FALSE(trust_entry("gone"));
    EXPECT_TRUE(trust_entry("kept"));

    // No user file: nothing is deleted and the trust file is not rewritten.
    auto const inode = inode_of(state->flow_trust_path());
    write_text(bundled_file("builtin"), R"({"id":"builtin","from":"bundle"})");
    // "gone" has no file in either folder and "builtin" has only a bundled one. Both get the same
    // answer as a real deletion, so repeating a delete is harmless to the client.
    for (char const* id : { "gone", "builtin" }) {
        auto reply = send_empty(HttpMethod::Delete, std::string("/api/v1/flows/") + id);
        EXPECT_EQ(reply.status, 200) << id;
        EXPECT_EQ(reply.body, R"({"ok":true})") << id;
    }
    EXPECT_EQ(inode_of(state->flow_trust_path()), inode);
    EXPECT_TRUE(std::filesystem::exists(bundled_file("builtin")));

    // Deleting the user's copy shows the built-in flow again.
    write_user_flow("builtin", { { "id", "builtin" }, { "from", "user" } });
    EXPECT_EQ(send_empty(HttpMethod::Delete, "/api/v1/flows/builtin").status, 200);
    EXPECT_EQ(body_of(get("/api/v1/flows/builtin"))["from"], "bundle");

    for (char const* id : { "a.b", "a%20b" }) {
        auto refused = send_empty(HttpMethod::Delete, std::string("/api/v1/flows/") + id);
        EXPECT_EQ(refused.status, 400) << id;
        EXPECT_EQ(error_of(refused), "Invalid flow ID") << id;
    }
}

// A copy gets a new id and a title ending in " (Copy)" while the source stays as it was. The file
// name and the id inside the file must change together.
TEST_F(FlowFileRoutesTest, Duplicate)
{
    write_user_flow("x", { { "id", "x" }, { "title", "Ex" } });
    auto first = send_empty(HttpMethod::Post, "/api/v1/flows/x/duplicate");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"id":"x-copy","ok":true})");
    auto copy = Json::parse(read_text(user_file("x-copy")));
    EXPECT_EQ(copy["id"], "x-copy");
    EXPECT_EQ(copy["title"], "Ex (Copy)");

    // The next free name counts both folders.
    std::filesystem::remove(user_file("x-copy"));
    // Now only the bundled folder holds "x-copy". The next copy must skip that name and become
    // "x-copy-2", and the one after it finds that file in the user folder and becomes "x-copy-3".
    write_text(bundled_file("x-copy"), R"({"id":"x-copy"})");
    EXPECT_EQ(body_of(send_empty(HttpMethod::Post, "/api/v1/flows/x/duplicate"))["id"], "x-copy-2");
    EXPECT_EQ(body_of(send_empty(HttpMethod::Post, "/api/v1/flows/x/duplicate"))["id"], "x-copy-3");

    // A built-in source without a title is copied into the user folder under its id.
    write_text(bundled_file("b"), R"({"id":"b"})");
    EXPECT_EQ(body_of(send_empty(HttpMethod::Post, "/api/v1/flows/b/duplicate"))["id"], "b-copy");
    EXPECT_EQ(Json::parse(read_text(user_file("b-copy")))["title"], "b (Copy)");

    // Valid JSON, but there is no object in which a new id and title could be set, so the copy is
    // refused with 400.
    write_text(user_file("list"), "[1]");
    struct Case {
        std::string id;
        int status;
        std::string error;
    };
    std::vector<Case> const cases = {
        { "nope", 404, "Flow file not found: nope.json" },
        { "a.b", 400, INVALID_ID },
        { "list", 400, "Flow JSON root must be an object" },
    };
    for (auto const& entry : cases) {
        auto reply = send_empty(HttpMethod::Post, "/api/v1/flows/" + entry.id + "/duplicate");
        EXPECT_EQ(reply.status, entry.status) << entry.id;
        EXPECT_EQ(error_of(reply), entry.error) << entry.id;
    }
}

TEST_F(FlowFileRoutesTest, AFlowPastTheDocumentsMemoryRuleIsRefusedWhereverItIsReadAndLeftOutOfListings)
{
    DocumentBudgetLimit const budget(32 * 1024 * 1024);
    // Empty steps: three characters of text that would take a hundred bytes each once read.
    std::string steps = "[{}";
    // Starts at 1 because the text already holds the first element. The 500,000 elements make
    // about 1.5 MB of text; at the hundred bytes each named above they would need some 50 MB, well
    // past the 32 MiB granted.
    for (int index = 1; index < 500'000; ++index)
        steps += ",{}";
    steps += "]";
    // Doubled braces are literal ones for fmt; the two single pairs take the id and the steps.
    auto const flow = [&](std::string const& id) { return fmt::format(R"({{"id":"{}","title":"Big","nodes":{}}})", id, steps); };
    write_text(user_file("big"), flow("big"));
    // Lies outside the user folder, as a file picked for import would. An import that went through
    // would add a file there and change the folder listing checked below.
    write_text(temp / "picked" / "big.json", flow("picked"));
    write_user_flow("small", { { "id", "small" }, { "title", "Small" } });
    BoundCommands commands(state, shell::bind_flow_commands);
    TestSigner signer;
    // The package carries a valid signature from the test signer, so what stops it is the size of
    // its flow and not the signature check.
    auto const store_package = signer.package(
        fmt::format(R"({{"slug":"big","version":"1.0.0","kind":"zolta-store-flow/v1","flow":{}}})", flow("big")));

    std::string const refusal = "the document's values take too much memory";
    // The call is stored and not yet made. It runs inside the loop, after the trace with its name
    // is set.
    struct Case {
        char const* path;
        std::function<std::string()> refused;
    };
    // A call that goes through is turned into text as well, so the comparison fails and shows the
    // reply that should not have come.
    auto const command_error = [&](char const* name, Json const& args) {
        auto answer = commands.call(name, args);
        return answer ? std::string("answered ") + answer->dump() : answer.error();
    };
    auto const rest_error = [&](HttpMethod method, std::string const& path) {
        auto reply = method == HttpMethod::Get ? get(path) : send_json(method, path, Json::object());
        EXPECT_EQ(reply.status, 500) << path;
        return error_of(reply);
    };
    std::vector<Case> const cases = {
        { "import_flow_file", [&] { return command_error("import_flow_file", { { "path", (temp / "picked" / "big.json").string() } }); } },
        { "load_flow_file", [&] { return command_error("load_flow_file", { { "flowId", "big" } }); } },
        { "save_flow_meta", [&] { return command_error("save_flow_meta", { { "flowId", "big" }, { "tags", Json::array() } }); } },
        { "duplicate_flow_file", [&] { return command_error("duplicate_flow_file", { { "flowId", "big" } }); } },
        { "GET /api/v1/flows/big", [&] { return rest_error(HttpMethod::Get, "/api/v1/flows/big"); } },
        { "POST /api/v1/flows/big/run", [&] { return rest_error(HttpMethod::Post, "/api/v1/flows/big/run"); } },
        { "POST /api/v1/flows/big/duplicate", [&] { return rest_error(HttpMethod::Post, "/api/v1/flows/big/duplicate"); } },
        { "a store package", [&] {
             auto verified = store::verify_signed_download(signer.public_pem(), "big", std::nullopt, store_package);
             return verified ? std::string("installed") : verified.error().display();
         } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.path);
        // All eight ways in must give the very same sentence, with no prefix added by a route or
        // command.
        EXPECT_EQ(entry.refused(), refusal);
    }
    EXPECT_EQ(user_flow_files(), (std::vector<std::string> { "big.json", "small.json" })) << "a copy or an import was written";

    // A listing shows the other flows and leaves the refused one out, as it does any file it cannot read.
    auto const listed = commands.call("list_flow_files");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).at("id"), "small");
    auto const rest_listing = body_of(get("/api/v1/flows"));
    ASSERT_EQ(rest_listing.size(), 1u) << rest_listing.dump();
    EXPECT_EQ(rest_listing[0]["id"], "small");
}

// Forty copies of one flow asked for at once each get an id and a file of their own: no client is told that a
// copy another client got is its own.
TEST_F(FlowFileRoutesTest, CopiesAskedForAtOnceGetDistinctIds)
{
    write_user_flow("x", { { "id", "x" }, { "title", "Ex" } });
    constexpr int CLIENTS = 40;
    auto const replies = calls_at_once(CLIENTS, [this](int) { return send_empty(HttpMethod::Post, "/api/v1/flows/x/duplicate"); });
    std::set<std::string> ids;
    for (auto const& reply : replies) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The set drops repeated ids, so its size reaches 40 only when all answers differ.
        ids.insert(body_of(reply)["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), std::size_t { CLIENTS });
    // The id inside each file must match its name, which shows that no two copies were written
    // over each other.
    for (auto const& id : ids)
        EXPECT_EQ(Json::parse(read_text(user_file(id)))["id"], id);
    // Forty copies and the source make 41 files, with nothing left over from a lost attempt at a
    // name.
    EXPECT_EQ(user_flow_files().size(), std::size_t { CLIENTS + 1 });
}

// An id too long for a file name gets 400 and one clear message on every flow file route, before any file is
// touched.
TEST_F(FlowFileRoutesTest, IdsTooLongForAFileNameAreRefused)
{
    // Past the longest file name, and well within what a request's target may hold.
    std::string const too_long(1000, 'a');
    auto const before = user_flow_files();
    // The length is checked wherever the id comes from: the path for read, delete and duplicate,
    // the body for both saves. The PUT has a short id in its path, and still the long one in its
    // body is refused.
    std::vector<std::pair<std::string, HttpResponse>> const replies = {
        { "read", get("/api/v1/flows/" + too_long) },
        { "delete", send_empty(HttpMethod::Delete, "/api/v1/flows/" + too_long) },
        { "duplicate", send_empty(HttpMethod::Post, "/api/v1/flows/" + too_long + "/duplicate") },
        { "save", save({ { "id", std::string(10'000, 'a') } }) },
        { "save in place", send_json(HttpMethod::Put, "/api/v1/flows/x", { { "id", too_long } }) },
    };
    for (auto const& [name, reply] : replies) {
        EXPECT_EQ(reply.status, 400) << name;
        EXPECT_EQ(error_of(reply), flows::FLOW_ID_TOO_LONG) << name;
    }
    EXPECT_EQ(user_flow_files(), before);

    // The limit is inclusive: an id of exactly this many bytes is saved under its name and read
    // back.
    std::string const longest(flows::MAX_FLOW_ID_BYTES, 'b');
    ASSERT_EQ(save({ { "id", longest } }).status, 200);
    EXPECT_EQ(body_of(get("/api/v1/flows/" + longest))["id"], longest);
}
