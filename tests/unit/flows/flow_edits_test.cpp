/*
 * Exercises the history of local flow edits against real folders. A capture stores the content as
 * <hash>.json with a <hash>.meta.json beside it, in a folder per slug; listing reads the metas and
 * compares their hashes with the flow files in use; restoring copies an edit back over the flow
 * file and records it as untrusted. Captures take their time from the clock, so tests that depend
 * on order rewrite the stored time afterwards.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/document_memory.h"
#include "flows/flow_edits.h"
#include "flows/flow_trust.h"
#include "json/record.h"
#include "support/passing_failures.h"
#include "support/trust_folder.h"

using namespace zolta;
using namespace zolta::flow_edits;
namespace fs = std::filesystem;

namespace {

class FlowEditsTest : public TrustFolder {
protected:
    // Spelled out here instead of asking history_root, so the tests notice if the history moves.
    fs::path history = app_dir / "flows-edits";

    // Captures `content` as an edit of the slug and answers its hash.
    std::string capture_content(std::string_view slug, std::string_view content)
    {
        // capture takes the hash as an argument, so it has to be computed from the same bytes that
        // are passed as content.
        auto hash = sha256_hex(content);
        EXPECT_TRUE(capture(flows_dir, slug, "1.0.0", "base-digest", content, hash));
        return hash;
    }

    // Moves an edit's capture time, so tests can order edits without waiting for the clock.
    void set_captured_at(std::string_view slug, std::string const& hash, std::uint64_t seconds)
    {
        auto path = history / std::string(slug) / (hash + ".meta.json");
        auto meta = json::parse_record<EditMeta>(file_text(path));
        // A failed ASSERT returns from this helper only; the calling test carries on with the old
        // time.
        ASSERT_TRUE(meta) << meta.error();
        meta->captured_at = seconds;
        write_bytes(path, json::to_json_text(*meta, json::JsonStyle::Pretty));
    }

    std::vector<std::string> files_of(std::string_view slug) const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(history / std::string(slug)))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives entries in no particular order.
        std::ranges::sort(names);
        return names;
    }
};

}

TEST(FlowEditRules, SlugsAreShortAsciiNamesThatStartWithALetterOrDigit)
{
    // 64 characters is the longest slug accepted; the list below has one of 65.
    for (auto const& slug : std::vector<std::string> { "a", "9", "A_b-c", std::string(64, 'x') })
        EXPECT_EQ(slug_dir("/data/flows", slug), fs::path("/data/flows-edits") / slug) << slug;
    // The slug becomes a folder name, so "../a" would otherwise lead out of the history.
    for (auto const& slug : std::vector<std::string> { "", "-a", "_a", "a b", "a.b", "../a", "ä", std::string(65, 'x') }) {
        auto refused = slug_dir("/data/flows", slug);
        ASSERT_FALSE(refused) << slug;
        EXPECT_EQ(refused.error(), "slug không hợp lệ.");
    }
}

TEST(FlowEditRules, TheHistorySitsBesideTheFlowsFolderOrInsideAFolderWithoutParent)
{
    EXPECT_EQ(history_root("/data/flows"), fs::path("/data/flows-edits"));
    // With a trailing slash the path's last component is empty, yet the result must still be the
    // sibling folder and not one inside flows.
    EXPECT_EQ(history_root("/data/flows/"), fs::path("/data/flows-edits"));
    EXPECT_EQ(history_root("/"), fs::path("/_edits"));
}

TEST_F(FlowEditsTest, ACaptureKeepsTheContentAndItsMetaAndNeverRewritesAKnownEdit)
{
    // The line break and uneven spacing would be lost if the content were parsed and written
    // again, so equality below shows that the bytes are kept as given.
    std::string const content = "{\"id\":\"s\",\n \"x\":1}";
    auto hash = capture_content("s", content);
    EXPECT_EQ(file_text(history / "s" / (hash + ".json")), content);
    auto meta_text = file_text(history / "s" / (hash + ".meta.json"));
    auto meta = json::parse_record<EditMeta>(meta_text);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->slug, "s");
    EXPECT_EQ(meta->base_version, "1.0.0");
    EXPECT_EQ(meta->base_hash, "base-digest");
    EXPECT_EQ(meta->edit_hash, hash);
    EXPECT_EQ(meta->state, "pending");
    // 1'700'000'000 seconds falls in November 2023, so a time left at zero fails here.
    EXPECT_GT(meta->captured_at, 1'700'000'000u);
    // Pins the key order and the two-space indent of the stored meta.
    EXPECT_TRUE(meta_text.starts_with("{\n  \"slug\": \"s\",\n  \"base_version\"")) << meta_text;
    EXPECT_FALSE(meta_text.ends_with("\n"));

    // The same content again changes nothing, not even its time.
    set_captured_at("s", hash, 42);
    auto before = file_text(history / "s" / (hash + ".meta.json"));
    // Version and base differ from the first capture, so a rewrite would show in the meta even if
    // the time were kept.
    capture(flows_dir, "s", "2.0.0", "other", content, hash);
    EXPECT_EQ(file_text(history / "s" / (hash + ".meta.json")), before);
}

TEST_F(FlowEditsTest, ACaptureWithABadHashWritesNothingSilentlyAndABadSlugIsReported)
{
    std::string upper = sha256_hex("x");
    // Upper case spells the same digest, but the hash is also the file name, so only the
    // lower-case form is accepted.
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture(flows_dir, "s", "1", "b", "x", upper).error(), "Mã bản sửa không hợp lệ.");
    // Dropping one digit leaves 63, one short of a SHA-256 in hex.
    EXPECT_FALSE(capture(flows_dir, "s", "1", "b", "x", sha256_hex("x").substr(1)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The hash is checked before any folder is made, so a refusal leaves no trace on disk.
    EXPECT_FALSE(fs::exists(history));

    // GetCapturedStderr ended the previous capture, so each message needs one of its own.
    testing::internal::CaptureStderr();
    capture(flows_dir, "-s", "1", "b", "x", sha256_hex("x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "flow_edits: không chụp được bản sửa của -s: slug không hợp lệ.\n");

    // A folder that cannot be made is reported the same way.
    write_bytes(history, "a file where the history root should be");
    testing::internal::CaptureStderr();
    auto failed = capture(flows_dir, "s", "1", "b", "x", sha256_hex("x"));
    auto line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("flow_edits: không chụp được bản sửa của s: ")) << line;
    ASSERT_FALSE(failed) << "the caller hears of it too";
    // The printed line and the returned error carry the same reason; only the prefix with the slug
    // is added.
    EXPECT_EQ(line, "flow_edits: không chụp được bản sửa của s: " + failed.error() + "\n");
}

TEST_F(FlowEditsTest, OnlyTheFiveNewestEditsOfASlugSurvive)
{
    std::vector<std::string> hashes;
    for (int index = 0; index < 5; ++index) {
        hashes.push_back(capture_content("s", "content " + std::to_string(index)));
        // Times run from 100 to 104 in capture order, so hashes[0] is the oldest. Five edits are
        // within the limit, so nothing is removed during this loop.
        set_captured_at("s", hashes.back(), 100 + index);
    }
    // Neither this name nor the upper-case one below has the form of an edit's file, so pruning
    // must leave both alone and not count them.
    write_bytes(history / "s" / "notes.txt", "not an edit");
    write_bytes(history / "s" / (std::string(64, 'A') + ".meta.json"), "not an edit either");
    // A meta whose recorded hash names a file outside the folder must not steer a deletion there.
    write_bytes(app_dir / "precious.json", "keep");
    write_bytes(app_dir / "precious.meta.json", "keep");
    // The file name carries a valid hash, while the hash recorded inside it climbs two folders up
    // to app_dir/precious. Deletion therefore has to go by the file name.
    auto planted = sha256_hex("planted");
    write_bytes(history / "s" / (planted + ".meta.json"),
        json::to_json_text(EditMeta { .slug = "s", .base_version = "1", .base_hash = "b",
            .edit_hash = "../../precious", .captured_at = 1, .state = "pending" }));

    // The new edit carries the clock's time, newer than all of these: the oldest (the planted one and the first)
    // go.
    auto newest = capture_content("s", "content 5");
    // Set back to 200 so that the next capture, stamped by the clock, is strictly newer; two
    // captures within one second could tie.
    set_captured_at("s", newest, 200);
    auto remaining = files_of("s");
    EXPECT_EQ(std::ranges::count(remaining, planted + ".meta.json"), 0);
    EXPECT_EQ(file_text(app_dir / "precious.json"), "keep");
    EXPECT_EQ(file_text(app_dir / "precious.meta.json"), "keep");

    // By time the edits are now this one, 200, 104, 103, 102 and 101. The sixth, hashes[1], has to
    // go.
    auto newer = capture_content("s", "content 6");
    remaining = files_of("s");
    EXPECT_EQ(std::ranges::count(remaining, hashes[0] + ".json"), 0);
    EXPECT_EQ(std::ranges::count(remaining, hashes[0] + ".meta.json"), 0);
    EXPECT_EQ(std::ranges::count(remaining, hashes[1] + ".json"), 0);
    // Content and meta are checked separately, because pruning must keep or remove the two as a
    // pair.
    for (auto const& kept : { hashes[2], hashes[3], hashes[4], newest, newer }) {
        EXPECT_EQ(std::ranges::count(remaining, kept + ".json"), 1) << kept;
        EXPECT_EQ(std::ranges::count(remaining, kept + ".meta.json"), 1) << kept;
    }
    EXPECT_EQ(std::ranges::count(remaining, "notes.txt"), 1);
    EXPECT_EQ(std::ranges::count(remaining, std::string(64, 'A') + ".meta.json"), 1);
}

TEST_F(FlowEditsTest, ListingShowsEveryReadableEditNewestFirstWithTheCurrentOneMarked)
{
    auto old_s = capture_content("s", "s old");
    auto new_s = capture_content("s", "s new");
    auto only_t = capture_content("t", "t only");
    set_captured_at("s", old_s, 10);
    set_captured_at("s", new_s, 30);
    set_captured_at("t", only_t, 20);
    // Has the same bytes as new_s, so its hash matches and that edit is the one marked current.
    write_flow("s", "s new");
    // A meta that can't be parsed is skipped without failing the listing, and the content without
    // a meta below isn't listed at all.
    write_bytes(history / "t" / (sha256_hex("damaged") + ".meta.json"), "{not json");
    write_bytes(history / "s" / (sha256_hex("no meta") + ".json"), "content without meta");

    auto all = list_edits(flows_dir, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    // The order is by time across slugs, 30, 20, 10, so the edit of t stands between the two of s.
    EXPECT_EQ(*all,
        (std::vector<EditSummary> { { "s", new_s, "1.0.0", 30, true }, { "t", only_t, "1.0.0", 20, false },
            { "s", old_s, "1.0.0", 10, false } }));
    // Pins the field names and their order in the JSON form of a summary.
    EXPECT_EQ(json::to_json_text(all->front()),
        R"({"slug":"s","edit_hash":")" + new_s + R"(","base_version":"1.0.0","captured_at":30,"is_current":true})");

    auto one = list_edits(flows_dir, "t");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->size(), 1u);
    EXPECT_FALSE(one->front().is_current) << "the flow file of t is missing";

    // A well-formed slug without a folder gives an empty list, while a malformed one is an error.
    EXPECT_EQ(list_edits(flows_dir, "unknown").value(), std::vector<EditSummary> {});
    EXPECT_EQ(list_edits(flows_dir, "a b").error(), "slug không hợp lệ.");

    fs::create_directories(history / "with space");
    // When all slugs are listed, the folder names are checked as slugs too, and one bad name fails
    // the whole listing instead of being skipped.
    EXPECT_EQ(list_edits(flows_dir, std::nullopt).error(), "slug không hợp lệ.");
}

TEST_F(FlowEditsTest, ListingWithoutAHistoryIsEmpty)
{
    auto listed = list_edits(flows_dir, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
}

TEST_F(FlowEditsTest, RestoringRefusesBadHashesMissingEditsAndContentThatIsNotJson)
{
    write_flow("s", "current");
    // Capturing accepts any bytes; whether they are JSON is checked only on restore.
    auto not_json = capture_content("s", "{broken");
    auto no_meta = sha256_hex("orphan");
    // Content without a meta doesn't count as an edit, so restoring it reports that it isn't found
    // even though the file exists.
    write_bytes(history / "s" / (no_meta + ".json"), "{}");
    bool hook_ran = false;
    auto restore = [&](std::string_view slug, std::string_view hash) {
        return restore_edit(flows_dir, trust_path, slug, hash, [&]() -> Result<void> {
            hook_ran = true;
            return {};
        });
    };

    EXPECT_EQ(restore("-s", not_json).error(), "slug không hợp lệ.");
    EXPECT_EQ(restore("s", "ABC").error(), "Mã bản sửa không hợp lệ.");
    EXPECT_EQ(restore("s", no_meta).error(), "Không tìm thấy bản sửa này.");
    auto refused = restore("s", not_json);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Bản sửa không phải JSON hợp lệ: ")) << refused.error();

    // The meta stays, so the edit is still known and the failure is now one of reading, with the
    // system's reason in the message.
    fs::remove(history / "s" / (not_json + ".json"));
    EXPECT_TRUE(restore("s", not_json).error().starts_with("Không đọc được bản sửa: No such file or directory"));
    // Every refusal above comes before the hook, the flow file and the trust file are touched.
    EXPECT_FALSE(hook_ran);
    EXPECT_EQ(file_text(flows_dir / "s.json"), "current");
    EXPECT_FALSE(fs::exists(trust_path));
}

TEST_F(FlowEditsTest, RestoringPutsTheEditBackAndMarksTheFlowUntrusted)
{
    std::string const edit = R"({"id":"s","title":"mine"})";
    auto hash = capture_content("s", edit);
    // Differs from the edit, so the checks below can tell the content before the restore from the
    // content after it.
    write_flow("s", R"({"id":"s","title":"store"})");
    std::string seen_by_hook;
    auto restored = restore_edit(flows_dir, trust_path, "s", hash, [&]() -> Result<void> {
        seen_by_hook = file_text(flows_dir / "s.json");
        return {};
    });
    ASSERT_TRUE(restored) << restored.error();

    EXPECT_EQ(seen_by_hook, R"({"id":"s","title":"store"})") << "the hook runs before the file is replaced";
    EXPECT_EQ(file_text(flows_dir / "s.json"), edit);
    auto entry = flow_trust::read_trust(trust_path).value().flows.at("s");
    EXPECT_EQ(entry.state, "untrusted");
    EXPECT_EQ(entry.source, "restore");
    // The trust entry holds the hash of the restored content, which ties the untrusted state to
    // exactly these bytes.
    EXPECT_EQ(entry.hash, hash);

    // The edit stays in the history and now lists as current.
    auto listed = list_edits(flows_dir, "s");
    ASSERT_TRUE(listed) << listed.error();
    // The hook here captures nothing, and the restore itself adds no edit, so the list still has
    // one.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().is_current);
}

TEST_F(FlowEditsTest, ARestoreWhoseCaptureOfTheCurrentContentFailedWritesNothing)
{
    std::string const edit = R"({"id":"s","title":"mine"})";
    auto hash = capture_content("s", edit);
    write_flow("s", R"({"id":"s","title":"local"})");
    // The hook is the caller's chance to save the current content. When it fails, the restore has
    // to stop, or the local version would be overwritten with no copy kept.
    auto refused = restore_edit(flows_dir, trust_path, "s", hash,
        []() -> Result<void> { return fail("no memory is free to read the document now; try again later"); });
    ASSERT_FALSE(refused);
    // The hook's own reason is kept behind a prefix that says which step failed.
    EXPECT_EQ(refused.error(),
        "Không giữ được nội dung hiện tại của flow trước khi khôi phục: no memory is free to read the document now; "
        "try again later");
    EXPECT_EQ(file_text(flows_dir / "s.json"), R"({"id":"s","title":"local"})");
    EXPECT_FALSE(fs::exists(trust_path));
}

TEST_F(FlowEditsTest, AListingThatCannotReadTheFlowNowSaysSoRatherThanShowNoEditInUse)
{
    // Larger than what the documents' memory always grants.
    std::string const edit = R"({"id":"s","pad":")" + std::string(SMALL_DOCUMENT_BYTES, 'x') + R"("})";
    // Edit and flow file get the same bytes, so a listing that can read the file must mark this
    // edit as current.
    capture_content("s", edit);
    write_flow("s", edit);
    {
        DocumentMemoryScope memory;
        HeldBudget held;
        // Marking the current edit means reading the flow file, which needs document memory.
        // Without it the listing returns an error, since is_current = false would be a wrong
        // answer.
        auto listed = list_edits(flows_dir, "s");
        ASSERT_FALSE(listed) << "listed " << listed->size() << " edits";
        EXPECT_EQ(listed.error(), "Không đọc được file flow s: " + std::string(NO_DOCUMENT_MEMORY));
    }
    // The held budget ended with the block above. The files are unchanged, so success now shows
    // that the earlier failure came from memory alone.
    auto listed = list_edits(flows_dir, "s");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().is_current);
}
