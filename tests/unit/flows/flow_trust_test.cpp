/*
 * Checks the record that says which flows may run: a JSON file holding, per flow id, a state, a
 * source, a digest, an approval time and a first-run flag. The plain tests pin the id rule, the
 * time text and the JSON form without touching the disk. The fixture tests write flow files, seed
 * the trust file, call one of the operations and read the file back, comparing it with the digests
 * write_flow returned. Operations that change the file share TRUST_LOCK, so some tests break that
 * lock or race for it. Error texts are matched word for word, so a change of wording must be made
 * here too.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "flows/flow_trust.h"
#include "flows/flow_trust_records.h"
#include "json/record.h"
#include "support/trust_folder.h"

using namespace zolta;
using namespace zolta::flow_trust;
namespace fs = std::filesystem;

namespace {

std::string const CHANGED_MESSAGE = "Flow vừa bị đổi sau khi hộp này mở. Hãy xem lại bản mới trước khi cho chạy.";

// Leaves the approval time empty and the first-run flag off. Comparing a stored entry with this
// result therefore also checks those two fields, and a test that needs them set does so
// afterwards.
TrustEntry entry_of(std::string state, std::string source, std::string hash)
{
    return TrustEntry { .state = std::move(state),
        .source = std::move(source),
        .hash = std::move(hash),
        .approved_at = std::nullopt,
        .first_run_done = false };
}

// Both helpers go through the same code as the operations under test, so they cannot notice a
// change of format by themselves; the exact text is pinned in the FlowTrustFile tests. A damaged
// file comes back from stored() as an empty map, not as an error.
class FlowTrustTest : public TrustFolder {
protected:
    void store(TrustFile const& file) const { write_bytes(trust_path, trust_file_text(file)); }
    TrustFile stored() const { return read_trust(trust_path).value(); }
};

}

TEST(FlowTrustRules, FlowIdIsAsciiLettersDigitsHyphensAndUnderscores)
{
    // No rule is set for the first character or for a minimum of letters: a lone digit, hyphen or
    // underscore is a whole id.
    for (auto id : { "a", "Flow_1-x", "0", "-", "_" })
        EXPECT_TRUE(check_flow_id(id)) << id;
    // "../a" and "a/b" would name a path outside or below the flows folder. "a\n" guards against a
    // check that stops at a line's end, and "ä" against one that accepts letters beyond ASCII.
    for (auto id : { "", " a", "a b", "a.json", "../a", "a/b", "ä", "a\n" }) {
        auto checked = check_flow_id(id);
        ASSERT_FALSE(checked) << id;
        EXPECT_EQ(checked.error(), "Flow ID không hợp lệ");
    }
}

TEST(FlowTrustRules, ApprovalTimeShowsTheFewestFractionDigitsThatHoldItAndAnExplicitOffset)
{
    using namespace std::chrono;
    auto const base = sys_days(year(2024) / 5 / 1) + hours(12) + minutes(34) + seconds(56);
    struct Case {
        nanoseconds fraction;
        char const* text;
    };
    // Digits come in groups of three: 7 ms gives .007, 7001 µs gives .007001 and 7000001 ns needs
    // all nine. Half a second is therefore .500 and not .5, and a zero fraction drops the point as
    // well.
    Case const cases[] = {
        { nanoseconds(0), "2024-05-01T12:34:56+00:00" },
        { milliseconds(7), "2024-05-01T12:34:56.007+00:00" },
        { microseconds(7'001), "2024-05-01T12:34:56.007001+00:00" },
        { nanoseconds(7'000'001), "2024-05-01T12:34:56.007000001+00:00" },
        { nanoseconds(500'000'000), "2024-05-01T12:34:56.500+00:00" },
    };
    // The sum is in nanoseconds and must be cast to the clock's own tick. The nine-digit case
    // needs a nanosecond tick: with microseconds, 7000001 ns would be cut to 7000 µs and print as
    // .007.
    for (auto const& test : cases)
        EXPECT_EQ(approval_time_text(system_clock::time_point(duration_cast<system_clock::duration>(
                      base.time_since_epoch() + test.fraction))),
            test.text);
}

TEST(FlowTrustFile, ReadsDefaultsAndRefusesEntriesWithoutTheirRequiredKeys)
{
    // Both top-level keys may be absent: the version falls back to 1 and the flows to an empty
    // map.
    auto empty = parse_trust_file("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->version, 1u);
    EXPECT_TRUE(empty->flows.empty());

    // Unknown keys are skipped both inside an entry ("extra") and at the top ("x"), while the
    // approval time and first-run flag may be left out.
    auto lean = parse_trust_file(R"({"flows":{"a":{"state":"untrusted","source":"rest","hash":"h","extra":1}},"x":2})");
    ASSERT_TRUE(lean) << lean.error();
    EXPECT_EQ(lean->flows.at("a"), entry_of("untrusted", "rest", "h"));
    EXPECT_EQ(lean->flows.at("a").approved_at, std::nullopt);
    EXPECT_FALSE(lean->flows.at("a").first_run_done);

    struct Case {
        char const* text;
        char const* error;
    };
    // State, source and hash have no default, so one entry lacking any of them fails the whole
    // parse. A repeated key is refused rather than letting the last one win, and -1 fails because
    // the version is an unsigned 32-bit number.
    Case const refused[] = {
        { R"({"flows":{"a":{"source":"rest","hash":"h"}}})", "missing field `state`" },
        { R"({"flows":{"a":{"state":"approved","hash":"h"}}})", "missing field `source`" },
        { R"({"flows":{"a":{"state":"approved","source":"s"}}})", "missing field `hash`" },
        { R"({"version":1,"version":1})", "duplicate field `version`" },
        { R"({"version":-1})", "invalid value: integer `-1`, expected u32" },
        { R"({"flows":[]})", "invalid type: sequence, expected a map" },
    };
    for (auto const& test : refused) {
        auto parsed = parse_trust_file(test.text);
        ASSERT_FALSE(parsed) << test.text;
        // Searches within the message because the parser may put more text around these words.
        EXPECT_NE(parsed.error().find(test.error), std::string::npos) << parsed.error();
    }
}

TEST(FlowTrustFile, WritesPrettyJsonWithIdsInByteOrderAndNoFinalNewline)
{
    TrustFile file;
    EXPECT_EQ(trust_file_text(file), "{\n  \"version\": 1,\n  \"flows\": {}\n}");

    // "b" goes in first but "B" is written first, since byte 0x42 sorts before 0x62. A missing
    // approval time is written as null, not left out.
    file.flows.emplace("b", entry_of("approved", "import", "h2"));
    file.flows.at("b").approved_at = "2024-05-01T12:34:56+00:00";
    file.flows.emplace("B", entry_of("untrusted", "rest", "h1"));
    EXPECT_EQ(trust_file_text(file),
        "{\n"
        "  \"version\": 1,\n"
        "  \"flows\": {\n"
        "    \"B\": {\n"
        "      \"state\": \"untrusted\",\n"
        "      \"source\": \"rest\",\n"
        "      \"hash\": \"h1\",\n"
        "      \"approved_at\": null,\n"
        "      \"first_run_done\": false\n"
        "    },\n"
        "    \"b\": {\n"
        "      \"state\": \"approved\",\n"
        "      \"source\": \"import\",\n"
        "      \"hash\": \"h2\",\n"
        "      \"approved_at\": \"2024-05-01T12:34:56+00:00\",\n"
        "      \"first_run_done\": false\n"
        "    }\n"
        "  }\n"
        "}");
}

TEST_F(FlowTrustTest, ReadingTreatsAMissingOrUnreadableFileAsEmptyAndReportsOnlyADamagedOne)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_trust(trust_path).value(), TrustFile {});
    // The byte 0xff never occurs in UTF-8, so this is not valid text. It is read as empty without
    // a word, just like the missing file above; both reads fall under the one capture.
    write_bytes(trust_path, "{\"flows\":{\"\xff\":1}}");
    EXPECT_EQ(read_trust(trust_path).value(), TrustFile {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Valid JSON this time, but the entry lacks its source. This kind of damage is also read as
    // empty, yet it is reported on stderr in a single line.
    write_bytes(trust_path, R"({"flows":{"a":{"state":"approved"}}})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_trust(trust_path).value(), TrustFile {});
    auto const line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("flow-trust: " + trust_path.string() + " hỏng, coi như rỗng: ")) << line;
    EXPECT_NE(line.find("missing field `source`"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    // The damaged file stays until the next write replaces it with what is known then.
    write_flow("a", "{}");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mark_untrusted(trust_path, flows_dir, "a", "import"));
    // Marking has to read the damaged file first, so it prints the same report; equality with the
    // earlier line shows it does so exactly once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(stored().flows.size(), 1u);
}

TEST_F(FlowTrustTest, MarkingUntrustedCreatesTheFileAndReplacesAnyEntry)
{
    auto hash = write_flow("f", R"({"id":"f"})");
    ASSERT_TRUE(mark_untrusted(trust_path, flows_dir, "f", "rest"));
    auto file = stored();
    EXPECT_EQ(file.version, 1u);
    EXPECT_EQ(file.flows.at("f"), entry_of("untrusted", "rest", hash));

    // Whatever was there, approved or with a first run, gives way to a fresh untrusted entry.
    auto approved = entry_of("approved", "import", "old");
    approved.approved_at = "2024-05-01T12:34:56+00:00";
    approved.first_run_done = true;
    store(TrustFile { .version = 1, .flows = { { "f", approved } } });
    ASSERT_TRUE(mark_untrusted(trust_path, flows_dir, "f", "restore"));
    // The digest is taken from the flow file as it is now, so "old" disappears along with the
    // approval time and the first run.
    EXPECT_EQ(stored().flows.at("f"), entry_of("untrusted", "restore", hash));
}

TEST_F(FlowTrustTest, MarkingUntrustedRefusesABadIdOrAnUnreadableFlowAndLeavesTheFileAlone)
{
    auto bad_id = mark_untrusted(trust_path, flows_dir, "../f", "import");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), "Flow ID không hợp lệ");

    // "nope" passes the id rule, so this error comes from reading the flow file. Since the digest
    // cannot be had, no trust file is created.
    auto missing = mark_untrusted(trust_path, flows_dir, "nope", "import");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Không đọc được file flow 'nope': No such file or directory"))
        << missing.error();
    EXPECT_FALSE(fs::exists(trust_path));
}

TEST_F(FlowTrustTest, ApprovingNeedsTheExactCurrentDigestAndKeepsTheSource)
{
    auto hash = write_flow("f", R"({"id":"f"})");
    // The digest is lowercase hex, and its uppercase form names the same bytes. Approval still
    // refuses it, because the texts are compared exactly.
    std::string upper = hash;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto const& wrong : { upper, std::string("0"), std::string() }) {
        auto refused = approve(trust_path, flows_dir, "f", wrong);
        ASSERT_FALSE(refused) << wrong;
        EXPECT_EQ(refused.error(), CHANGED_MESSAGE);
    }
    EXPECT_FALSE(fs::exists(trust_path));

    // Without an entry the source is "import".
    auto before = std::chrono::system_clock::now();
    auto approved = approve(trust_path, flows_dir, "f", hash);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->state, "approved");
    EXPECT_EQ(approved->source, "import");
    EXPECT_EQ(approved->hash, hash);
    EXPECT_FALSE(approved->first_run_done);
    ASSERT_TRUE(approved->approved_at);
    EXPECT_TRUE(approved->approved_at->ends_with("+00:00")) << *approved->approved_at;
    // Compares just the date, the first ten characters, because the clock moves on between the two
    // readings.
    EXPECT_EQ(approved->approved_at->substr(0, 10),
        approval_time_text(before).substr(0, 10));
    EXPECT_EQ(stored().flows.at("f"), *approved);

    // An existing entry's source stays, and approving again resets the first run.
    auto rest = entry_of("untrusted", "rest", "old");
    rest.first_run_done = true;
    // The stored digest "old" does not match the flow file, yet approval goes through: the given
    // digest is checked against the file on disk, not against the entry.
    store(TrustFile { .version = 1, .flows = { { "f", rest } } });
    approved = approve(trust_path, flows_dir, "f", hash);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->source, "rest");
    EXPECT_FALSE(stored().flows.at("f").first_run_done);
}

TEST_F(FlowTrustTest, RefreshingUpdatesOnlyTheDigestOfAnExistingEntry)
{
    // The file now holds "v2" while the entry carries another digest. Refreshing accepts the new
    // content without a new review: state, approval time and first run stay.
    auto hash = write_flow("f", "v2");
    auto entry = entry_of("approved", "rest", "v1-digest");
    entry.approved_at = "2024-05-01T12:34:56+00:00";
    entry.first_run_done = true;
    store(TrustFile { .version = 1, .flows = { { "f", entry } } });

    refresh_hash(trust_path, flows_dir, "f");
    auto expected = entry;
    expected.hash = hash;
    EXPECT_EQ(stored().flows.at("f"), expected);

    // An unchanged digest, a flow without an entry, a missing flow file and a bad id rewrite nothing.
    auto inode = inode_of(trust_path);
    write_flow("other", "x");
    testing::internal::CaptureStderr();
    refresh_hash(trust_path, flows_dir, "f");
    refresh_hash(trust_path, flows_dir, "other");
    refresh_hash(trust_path, flows_dir, "gone");
    refresh_hash(trust_path, flows_dir, "a b");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A write replaces the file by renaming a temporary one over it, which gives a new inode.
    // Comparing the text would miss a rewrite with the same content.
    EXPECT_EQ(inode_of(trust_path), inode);
}

TEST_F(FlowTrustTest, ForgettingRemovesOnlyAnExistingEntry)
{
    store(TrustFile { .version = 1, .flows = { { "a", entry_of("untrusted", "import", "h") },
                                                { "b", entry_of("approved", "import", "h") } } });
    auto inode = inode_of(trust_path);
    // Ids are matched with their letter case here, so "A" leaves "a" in place, unlike the lookup
    // in inherit_untrusted.
    forget(trust_path, "A");
    forget(trust_path, "c");
    forget(trust_path, "");
    EXPECT_EQ(inode_of(trust_path), inode);

    forget(trust_path, "a");
    auto file = stored();
    EXPECT_EQ(file.flows.size(), 1u);
    EXPECT_TRUE(file.flows.contains("b"));
}

TEST_F(FlowTrustTest, ABrokenLockIsReportedByEveryWriter)
{
    auto hash = write_flow("f", "x");
    // The old digest gives refresh_hash something to update, and approve below gets the right
    // digest, so the lock is what stops them.
    store(TrustFile { .version = 1, .flows = { { "f", entry_of("untrusted", "import", "old") } } });
    auto const before = trust_text();
    TRUST_LOCK.break_for_testing();

    EXPECT_EQ(mark_untrusted(trust_path, flows_dir, "f", "import").error(), "Không khoá được sổ tin cậy");
    EXPECT_EQ(approve(trust_path, flows_dir, "f", hash).error(), "Không khoá được sổ tin cậy");
    // These two return nothing, so stderr is the one place their failure shows; the expected lines
    // follow the order of the calls.
    testing::internal::CaptureStderr();
    refresh_hash(trust_path, flows_dir, "f");
    forget(trust_path, "f");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "flow-trust: không cập nhật được hash của f: Không khoá được sổ tin cậy\n"
        "flow-trust: không xoá được dòng của f: Không khoá được sổ tin cậy\n");
    EXPECT_EQ(trust_text(), before);
}

TEST_F(FlowTrustTest, AHolderThatThrowsBreaksTheLock)
{
    try {
        // The holder is destroyed while the exception unwinds the block. The lock takes that as a
        // change left half done and refuses later callers instead of letting them build on it.
        auto held = TRUST_LOCK.acquire();
        ASSERT_TRUE(held);
        throw std::runtime_error("mid-change");
    } catch (std::runtime_error const&) {
    }
    auto again = TRUST_LOCK.acquire();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Không khoá được sổ tin cậy");
}

TEST_F(FlowTrustTest, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile)
{
    // No folder to write the temporary file into.
    auto nowhere = temp / "missing" / "flow-trust.json";
    auto temp_failure = write_trust_atomic(nowhere, TrustFile {});
    ASSERT_FALSE(temp_failure);
    EXPECT_TRUE(temp_failure.error().starts_with("Không ghi được sổ tin cậy tạm: No such file or directory"))
        << temp_failure.error();

    // A target that cannot be replaced by a rename: a folder that is not empty.
    fs::create_directories(trust_path / "inside");
    // The temporary file is already written when the rename fails, so it has to be removed on this
    // path too. The count below would be three if it stayed.
    auto rename_failure = write_trust_atomic(trust_path, TrustFile {});
    ASSERT_FALSE(rename_failure);
    EXPECT_TRUE(rename_failure.error().starts_with("Không ghi được sổ tin cậy: ")) << rename_failure.error();
    EXPECT_FALSE(rename_failure.error().starts_with("Không ghi được sổ tin cậy tạm")) << rename_failure.error();
    EXPECT_TRUE(fs::is_directory(trust_path / "inside"));
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(app_dir))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left.size(), 2u) << "only flows/ and the folder in the way should remain";
}

TEST_F(FlowTrustTest, ConcurrentWritersNeverLoseEachOthersEntries)
{
    // Each call reads the whole file, changes one entry and writes it all back. Without the lock
    // held from read to write, two threads starting from the same content would each drop the
    // other's entry.
    constexpr int WRITERS = 8;
    for (int index = 0; index < WRITERS; ++index)
        write_flow("f" + std::to_string(index), std::to_string(index));
    std::vector<std::jthread> writers;
    for (int index = 0; index < WRITERS; ++index) {
        writers.emplace_back([&, index] {
            for (int round = 0; round < 2; ++round)
                EXPECT_TRUE(mark_untrusted(trust_path, flows_dir, "f" + std::to_string(index), "import"));
        });
    }
    // Destroying a jthread joins it, so all the writers are done before the file is read. The
    // second round replaces entries, leaving 8 and not 16.
    writers.clear();
    EXPECT_EQ(stored().flows.size(), static_cast<std::size_t>(WRITERS));
}

TEST_F(FlowTrustTest, ACopyInheritsTheNeedForReviewUnlessItsOriginalIsApprovedAndUnchanged)
{
    auto hash = write_flow("orig", "content");
    write_flow("orig-copy", "content");

    // No entry: the copy gets none.
    inherit_untrusted(trust_path, flows_dir, "orig", "orig-copy");
    EXPECT_FALSE(fs::exists(trust_path));

    // Approved and unchanged: none either.
    auto approved = entry_of("approved", "rest", hash);
    store(TrustFile { .version = 1, .flows = { { "orig", approved } } });
    inherit_untrusted(trust_path, flows_dir, "orig", "orig-copy");
    EXPECT_FALSE(stored().flows.contains("orig-copy"));

    // Approved but changed outside the application since: the copy needs review, with the original's source.
    write_flow("orig", "edited elsewhere");
    inherit_untrusted(trust_path, flows_dir, "orig", "orig-copy");
    // The digest is that of the copy's own file, still "content", not that of the edited original;
    // only the source is carried over.
    EXPECT_EQ(stored().flows.at("orig-copy"), entry_of("untrusted", "rest", zolta::sha256_hex("content")));

    // The entry is found when its key differs from the given id only in letter case; the first such key in byte
    // order wins.
    store(TrustFile { .version = 1, .flows = { { "ORIG", entry_of("untrusted", "restore", "x") },
                                                { "Orig", entry_of("untrusted", "import", "x") } } });
    // "ORIG" sorts before "Orig" because R is 0x52 and r is 0x72, so its source "restore" is taken
    // rather than "import".
    inherit_untrusted(trust_path, flows_dir, "orig", "orig-copy");
    EXPECT_EQ(stored().flows.at("orig-copy").source, "restore");

    // A copy that cannot be marked is reported.
    testing::internal::CaptureStderr();
    // The original is untrusted here, so the copy has to be marked, which fails as it has no file.
    // The failure is both returned and printed.
    auto refused = inherit_untrusted(trust_path, flows_dir, "orig", "missing-copy");
    auto line = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Không đọc được file flow 'missing-copy': ")) << refused.error();
    EXPECT_TRUE(line.starts_with("flow-trust: không gắn dấu cho bản nhân đôi missing-copy: Không đọc được file flow "
                                 "'missing-copy': "))
        << line;
}

TEST_F(FlowTrustTest, AStoreInstallKeepsAnApprovalAndDropsEveryOtherEntry)
{
    auto hash = write_flow("approved", "new content");
    write_flow("untrusted", "new content");
    write_flow("odd", "new content");
    write_flow("none", "new content");
    store(TrustFile { .version = 1,
        .flows = { { "approved", entry_of("approved", "rest", "old") },
            { "untrusted", entry_of("untrusted", "import", "old") }, { "odd", entry_of("pending", "import", "old") } } });

    // A store install replaces the content, so an approved entry just gets the new digest. Any
    // state other than exactly "approved", such as "pending", loses its entry, and a flow without
    // one gains none and still succeeds.
    for (auto id : { "approved", "untrusted", "odd", "none" })
        EXPECT_TRUE(on_store_installed(trust_path, flows_dir, id)) << id;
    auto file = stored();
    ASSERT_EQ(file.flows.size(), 1u);
    EXPECT_EQ(file.flows.at("approved"), entry_of("approved", "rest", hash));

    EXPECT_EQ(on_store_installed(trust_path, flows_dir, "a/b").error(), "Flow ID không hợp lệ");
}

TEST_F(FlowTrustTest, ViewsMarkOnlyApprovedFlowsWhoseFileChanged)
{
    auto hash = write_flow("same", "x");
    write_flow("changed", "y");
    write_flow("untrusted", "y");
    write_flow("odd", "y");
    // All entries carry the digest of "x". "changed", "untrusted" and "odd" hold "y" on disk, but
    // only the first is approved. "gone" has no file and "bad id" breaks the id rule, so neither
    // can be compared; they stay listed as not modified.
    store(TrustFile { .version = 1,
        .flows = { { "same", entry_of("approved", "import", hash) }, { "changed", entry_of("approved", "import", hash) },
            { "gone", entry_of("approved", "import", hash) }, { "untrusted", entry_of("untrusted", "import", hash) },
            { "odd", entry_of("reviewed", "import", hash) }, { "bad id", entry_of("approved", "import", hash) } } });

    auto views = trust_views(trust_path, flows_dir).value();
    std::vector<std::string> ids;
    for (auto const& [id, view] : views)
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string> { "bad id", "changed", "gone", "odd", "same", "untrusted" }));
    EXPECT_TRUE(views.at("changed").modified);
    for (auto id : { "bad id", "gone", "odd", "same", "untrusted" })
        EXPECT_FALSE(views.at(id).modified) << id;
    EXPECT_EQ(views.at("odd").state, "reviewed");
    EXPECT_EQ(json::to_json_text(views.at("same")),
        R"({"state":"approved","source":"import","hash":")" + hash
            + R"(","approved_at":null,"first_run_done":false,"modified":false})");
}
