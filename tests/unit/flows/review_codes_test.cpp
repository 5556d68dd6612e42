/*
 * Tests one-time review codes, which are issued against the digest of a flow's file and later
 * presented to approve that flow. The fixture's tests go through issue_for and present, which
 * share one code table, one flows folder and a clock that stands still until a test moves it, so
 * expiry needs no waiting. Between steps, the table's snapshot shows the pending codes and the
 * wrong tries counted per flow, and the trust file shows what an approval recorded. The tests
 * without a fixture cover code text and the parsing of a refusal reply.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "flows/flow_trust.h"
#include "flows/review_codes.h"
#include "support/trust_folder.h"

using namespace zolta;
using namespace zolta::flow_trust;
using namespace zolta::flow_trust::review_codes;
namespace fs = std::filesystem;

namespace {

// Expected alike for mistyped, spent, expired and cancelled codes and for another flow's code, so
// the answer does not tell which it was.
std::string const WRONG_CODE = "Mã duyệt không đúng hoặc đã hết hạn. Nhờ người dùng bấm lại \"Nhờ agent duyệt\" "
                               "trong Zolta.";

// A code table of its own and a clock the test moves, over a flows folder with two flows.
class ReviewCodesTest : public TrustFolder {
protected:
    // The digests are those of the first contents; a test that rewrites a file leaves them stale.
    ReviewCodesTest()
    {
        hash_a = write_flow("a", R"({"id":"a"})");
        hash_b = write_flow("b", R"({"id":"b"})");
    }

    std::string issue_for(std::string_view flow_id, std::string_view hash)
    {
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
        // result; a failed issue hands back an empty string and the test runs on.
        auto code = issue(table, flows_dir, flow_id, hash, now);
        EXPECT_TRUE(code) << code.error();
        return code.value_or("");
    }

    Result<TrustEntry> present(std::string_view flow_id, std::string_view code)
    {
        return approve_with(table, trust_path, flows_dir, flow_id, code, now);
    }

    // GoogleTest builds a new fixture for each test, so codes, wrong tries and a broken table do
    // not carry over.
    Guarded<ReviewCodes> table { "review codes" };
    Clock::time_point now = Clock::now();
    std::string hash_a;
    std::string hash_b;
};

}

TEST(ReviewCodeText, CodesAreEightCharactersOfTheAlphabetEachUsed)
{
    std::set<char> seen;
    std::set<std::string> codes;
    for (int round = 0; round < 2000; ++round) {
        auto code = generate_code();
        ASSERT_EQ(code.size(), 8u);
        for (char c : code) {
            ASSERT_NE(CODE_ALPHABET.find(c), std::string_view::npos) << code;
            seen.insert(c);
        }
        codes.insert(code);
    }
    EXPECT_EQ(seen.size(), CODE_ALPHABET.size());
    EXPECT_EQ(codes.size(), 2000u);
}

TEST(ReviewCodeText, PresentedCodesAreTrimmedAndUpperCased)
{
    EXPECT_EQ(normalize_code(" ab2c\n"), "AB2C");
    // U+00A0 is two bytes in UTF-8, so trimming has to know more than ASCII spaces.
    EXPECT_EQ(normalize_code("\u00a0xyz9\t"), "XYZ9");
    // Upper-casing leaves this non-ASCII letter as it is.
    EXPECT_EQ(normalize_code("ä"), "ä");
    EXPECT_EQ(normalize_code(""), "");
}

TEST(ReviewRequiredReply, ReadsOnlyAReviewRefusalUnderDetail)
{
    struct Case {
        std::string reply;
        std::optional<FlowReviewRequest> review;
    };
    std::string deep = std::string(200, '[') + std::string(200, ']');
    // A missing or null reason falls back to "untrusted", and of two flow_id members the last
    // wins. A code in another case, a flow_id that is not a string, an array in place of an
    // object, or text after the document gives no review.
    Case const cases[] = {
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1"}})", FlowReviewRequest { "f1", "untrusted" } },
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1","reason":"modified"}})",
            FlowReviewRequest { "f1", "modified" } },
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1","reason":null}})",
            FlowReviewRequest { "f1", "untrusted" } },
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1","flow_id":"f2"}})",
            FlowReviewRequest { "f2", "untrusted" } },
        { R"({"detail":{"code":"flow_review_required","flow_id":5}})", std::nullopt },
        { R"({"detail":{"code":"FLOW_REVIEW_REQUIRED","flow_id":"f1"}})", std::nullopt },
        { R"({"detail":[{"code":"flow_review_required","flow_id":"f1"}]})", std::nullopt },
        { R"([{"detail":{"code":"flow_review_required","flow_id":"f1"}}])", std::nullopt },
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1"}} trailing)", std::nullopt },
        { deep, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.reply.substr(0, 80));
        EXPECT_EQ(review_required_of(test.reply), test.review);
    }
}

TEST_F(ReviewCodesTest, ACodeApprovesItsFlowOnceWhateverItsCaseAndSurroundingSpace)
{
    auto code = issue_for("a", hash_a);
    std::string typed = " \n";
    // The cast matters because std::tolower is undefined for negative char values.
    for (char c : code)
        typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    typed += "\t";

    auto approved = present("a", typed);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->state, "approved");
    EXPECT_EQ(approved->hash, hash_a);
    EXPECT_EQ(read_trust(trust_path).value().flows.at("a"), *approved);

    auto again = present("a", code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), WRONG_CODE);
}

TEST_F(ReviewCodesTest, IssuingNeedsAValidIdAndTheDigestTheDialogShowed)
{
    EXPECT_EQ(issue(table, flows_dir, "a b", hash_a, now).error(), "Flow ID không hợp lệ");
    EXPECT_TRUE(issue(table, flows_dir, "missing", hash_a, now).error().starts_with("Không đọc được file flow 'missing': "));
    // hash_b is a genuine digest, but of the other flow, so it stands for a dialog that showed
    // different contents.
    EXPECT_EQ(issue(table, flows_dir, "a", hash_b, now).error(), "Flow vừa bị đổi sau khi hộp này mở. Hãy mở lại hộp duyệt.");
    EXPECT_TRUE(table.snapshot()->pending.empty());
    EXPECT_EQ(present("a b", "X").error(), "Flow ID không hợp lệ");
}

TEST_F(ReviewCodesTest, ACodeForOneFlowCountsAsAWrongTryForAnotherAndStaysValid)
{
    auto code = issue_for("a", hash_a);
    auto foreign = present("b", code);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), WRONG_CODE);
    // The try is charged to the flow named in the call, not to the one the code was issued for.
    EXPECT_EQ(table.snapshot()->wrong_tries.at("b"), 1u);
    EXPECT_FALSE(table.snapshot()->wrong_tries.contains("a"));
    EXPECT_TRUE(present("a", code));
}

TEST_F(ReviewCodesTest, FiveWrongTriesCancelTheFlowsCodesUntilANewOneIsIssued)
{
    auto first = issue_for("a", hash_a);
    auto second = issue_for("a", hash_a);
    auto other = issue_for("b", hash_b);
    for (int attempt = 0; attempt < 4; ++attempt)
        EXPECT_EQ(present("a", "WRONG").error(), WRONG_CODE);
    // Two codes of "a" and one of "b" outlast four wrong tries; the fifth drops both of "a",
    // leaving 3 - 2 = 1.
    EXPECT_EQ(table.snapshot()->pending.size(), 3u);
    EXPECT_EQ(present("a", "WRONG").error(), WRONG_CODE);
    EXPECT_EQ(table.snapshot()->pending.size(), 1u);

    EXPECT_EQ(present("a", first).error(), WRONG_CODE);
    EXPECT_EQ(present("a", second).error(), WRONG_CODE);
    EXPECT_TRUE(present("b", other));

    // Issuing also clears the flow's count, so the fresh code does not start out at the limit.
    auto fresh = issue_for("a", hash_a);
    EXPECT_FALSE(table.snapshot()->wrong_tries.contains("a"));
    EXPECT_TRUE(present("a", fresh));
}

TEST_F(ReviewCodesTest, ARightCodeLeavesTheWrongTryCounterAsItWas)
{
    auto code = issue_for("a", hash_a);
    auto spare = issue_for("a", hash_a);
    for (int attempt = 0; attempt < 4; ++attempt)
        (void)present("a", "WRONG");
    EXPECT_TRUE(present("a", code));
    // Had the right code reset the count, the next wrong try would be the first instead of the
    // fifth, and the spare code would survive it.
    EXPECT_EQ(table.snapshot()->wrong_tries.at("a"), 4u);
    // The fifth wrong try still cancels what is left.
    (void)present("a", "WRONG");
    EXPECT_EQ(present("a", spare).error(), WRONG_CODE);
}

TEST_F(ReviewCodesTest, ACodeLivesFor1799WholeSeconds)
{
    auto const issued = now;
    auto kept = issue_for("a", hash_a);
    auto dropped = issue_for("b", hash_b);

    // An age of 1799.999 s counts as 1799 whole seconds and still passes; 1800 s does not. Both
    // times are set from the moment of issue, so the steps do not add up.
    now = issued + std::chrono::seconds(1799) + std::chrono::milliseconds(999);
    EXPECT_TRUE(present("a", kept));

    now = issued + std::chrono::seconds(1800);
    EXPECT_EQ(present("b", dropped).error(), WRONG_CODE);
    EXPECT_TRUE(table.snapshot()->pending.empty());
}

TEST_F(ReviewCodesTest, IssuingPurgesExpiredCodesOfEveryFlow)
{
    (void)issue_for("a", hash_a);
    now += std::chrono::seconds(1800);
    auto fresh = issue_for("b", hash_b);
    auto pending = table.snapshot()->pending;
    // The expired code belonged to "a", yet issuing for "b" removed it; otherwise two would be
    // pending.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.contains(fresh));
}

TEST_F(ReviewCodesTest, ACodeIsSpentEvenWhenTheFlowChangedAfterItWasIssued)
{
    auto code = issue_for("a", hash_a);
    write_flow("a", R"({"id":"a","changed":true})");
    auto refused = present("a", code);
    ASSERT_FALSE(refused);
    // The code itself was right, so the answer names the changed file instead of a wrong code;
    // approving the new contents takes another code.
    EXPECT_EQ(refused.error(), "Flow vừa bị đổi sau khi hộp này mở. Hãy xem lại bản mới trước khi cho chạy.");
    EXPECT_TRUE(table.snapshot()->pending.empty());
    EXPECT_FALSE(fs::exists(trust_path));
}

TEST_F(ReviewCodesTest, ABrokenTableRefusesBothCommands)
{
    // Issued before the table breaks, so the refusal below comes from the lock and not from an
    // unknown code.
    auto code = issue_for("a", hash_a);
    table.break_for_testing();
    EXPECT_EQ(issue(table, flows_dir, "a", hash_a, now).error(), "Failed to lock review codes");
    EXPECT_EQ(present("a", code).error(), "Failed to lock review codes");
    EXPECT_FALSE(fs::exists(trust_path));
}

TEST_F(ReviewCodesTest, TheFirstRunIsRecordedOnceAndOnlyInAnExistingEntry)
{
    EXPECT_EQ(mark_flow_first_run_done(trust_path, "a b").error(), "Flow ID không hợp lệ");

    // No trust file, then no entry: nothing is written.
    EXPECT_TRUE(mark_flow_first_run_done(trust_path, "a"));
    EXPECT_FALSE(fs::exists(trust_path));
    // Gives the trust file an entry for "b" only, so the next call for "a" finds a file but no
    // entry.
    ASSERT_TRUE(mark_untrusted(trust_path, flows_dir, "b", "import"));
    // Replacing a file by rename gives it a new inode, so an unchanged number shows that no such
    // rewrite took place.
    auto inode = inode_of(trust_path);
    EXPECT_TRUE(mark_flow_first_run_done(trust_path, "a"));
    EXPECT_EQ(inode_of(trust_path), inode);

    ASSERT_TRUE(mark_flow_first_run_done(trust_path, "b"));
    auto entry = read_trust(trust_path).value().flows.at("b");
    EXPECT_TRUE(entry.first_run_done);
    EXPECT_EQ(entry.state, "untrusted");
    // Taken again after the real write, to show that repeating the mark writes nothing.
    inode = inode_of(trust_path);
    EXPECT_TRUE(mark_flow_first_run_done(trust_path, "b"));
    EXPECT_EQ(inode_of(trust_path), inode);

    // Broken last, as the steps above need this lock, which is not a member of the fixture.
    TRUST_LOCK.break_for_testing();
    EXPECT_EQ(mark_flow_first_run_done(trust_path, "b").error(), "Không khoá được sổ tin cậy");
}
