/*
 * Checks the record of installed store flows: how the JSON manifest is written, read back and
 * compared with the flow files on disk. The fixture puts the manifest beside the flows folder in a
 * temporary directory, and its install helper writes a flow file together with an entry holding
 * the hash of the same bytes. Tests then change the file, the manifest or the resources a read
 * needs, and look at the listing, the sync state or the edit history. A file whose hash no longer
 * matches its entry counts as locally modified.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/document_memory.h"
#include "core/files.h"
#include "flows/flow_edits.h"
#include "store/install_manifest.h"
#include "support/passing_failures.h"
#include "support/temp_dir.h"

namespace {

using zolta::ManifestEntry;

// The constructor makes the flows folder but no manifest, so a test that has not written one yet
// sees the missing-file case. GoogleTest builds a new fixture for each test, so nothing carries
// over between them.
class InstallManifestTest : public ::testing::Test {
protected:
    InstallManifestTest() { std::filesystem::create_directories(flows_dir()); }

    std::filesystem::path flows_dir() const { return temp / "app" / "flows"; }
    std::filesystem::path manifest_path() const { return temp / "app" / "store-installed.json"; }

    static void write_text(std::filesystem::path const& path, std::string const& text)
    {
        // Binary mode keeps the bytes as given. With line endings translated, the hash that
        // install takes of the string would not match the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Installs `content` as the slug's flow, as a finished store install leaves it.
    void install(std::string const& slug, std::string const& content, std::string const& version = "1.0.0")
    {
        write_text(flows_dir() / (slug + ".json"), content);
        // The hash is taken of the same string that went into the file, so the flow starts out
        // unmodified. A failed assertion here leaves this helper but not the test that called it.
        ASSERT_TRUE(zolta::store::write_manifest_entry(manifest_path(), slug,
            { .flow_id = slug, .version = version, .installed_at = 100, .source_hash = zolta::sha256_hex(content) }));
    }

    // A history that cannot be listed counts as 0, the same as an empty one.
    std::size_t edit_count(std::string const& slug)
    {
        auto edits = zolta::flow_edits::list_edits(flows_dir(), slug);
        return edits ? edits->size() : 0;
    }

    TempDir temp;
};

TEST_F(InstallManifestTest, WrittenManifestIsPrettySortedAndReadsBack)
{
    zolta::store::Manifest manifest;
    // The slugs go in against their alphabetical order, so the order checked below cannot come
    // from the order of insertion.
    manifest["zeta"] = { "zeta", "2", 5, std::string(64, 'a') };
    manifest["alpha"] = { "alpha", "1", 7, std::string(64, 'b') };
    ASSERT_TRUE(zolta::store::write_manifest_atomic(manifest_path(), manifest));
    auto text = zolta::read_file(manifest_path());
    ASSERT_TRUE(text);
    EXPECT_LT(text->find("\"alpha\""), text->find("\"zeta\""));
    // Pins the two-space indentation, the order of the fields and the time written as a bare
    // number.
    EXPECT_NE(text->find("\n  \"alpha\": {\n    \"flow_id\": \"alpha\",\n    \"version\": \"1\",\n    \"installed_at\": 7,"),
        std::string::npos)
        << *text;
    EXPECT_NE(text->back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(temp / "app" / "store-installed.json.tmp"));
    EXPECT_EQ(zolta::store::read_manifest(manifest_path()).value(), manifest);
}

TEST_F(InstallManifestTest, UnreadableOrCorruptManifestsReadAsEmpty)
{
    EXPECT_TRUE(zolta::store::read_manifest(manifest_path()).value().empty());
    // The array, the negative time, the fractional time, the missing time and the repeated flow_id
    // all parse as JSON text but break the expected shape; the last two cases are cut-off JSON and
    // bytes that are not UTF-8. One bad entry empties the whole result, and the read still
    // succeeds, or value() would have nothing to return.
    std::string const cases[] = {
        "[]",
        R"({"a":{"flow_id":"a","version":"1","installed_at":-1,"source_hash":"h"}})",
        R"({"a":{"flow_id":"a","version":"1","installed_at":1.5,"source_hash":"h"}})",
        R"({"a":{"flow_id":"a","version":"1","source_hash":"h"}})",
        R"({"a":{"flow_id":"a","flow_id":"b","version":"1","installed_at":1,"source_hash":"h"}})",
        "{",
        "\xff\xfe",
    };
    for (auto const& text : cases) {
        write_text(manifest_path(), text);
        EXPECT_TRUE(zolta::store::read_manifest(manifest_path()).value().empty()) << text;
    }
    // A corrupt manifest is replaced by the next write, which keeps only the new entry.
    ASSERT_TRUE(zolta::store::write_manifest_entry(manifest_path(), "b", { "b", "1", 1, "h" }));
    // The file still held the bytes of the last case when the entry was written.
    auto manifest = zolta::store::read_manifest(manifest_path()).value();
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest.begin()->first, "b");
}

TEST_F(InstallManifestTest, AnInstallNeverWritesOverAManifestItCouldNotReadForTheMomentsReason)
{
    // Past the share of a document that is always granted, so that reading it needs room in the documents' memory.
    zolta::store::Manifest many;
    // The hashes alone come to 15,000 × 64 = 960,000 bytes. The assertion on the file size below
    // makes sure that the total really passes the small-document limit.
    for (int index = 0; index < 15'000; ++index) {
        auto slug = "flow-" + std::to_string(index);
        many[slug] = { slug, "1.0.0", 100, std::string(64, 'a') };
    }
    ASSERT_TRUE(zolta::store::write_manifest_atomic(manifest_path(), many));
    ASSERT_GT(std::filesystem::file_size(manifest_path()), zolta::SMALL_DOCUMENT_BYTES);
    auto const before = zolta::read_file(manifest_path()).value();
    for (auto failure : { PassingFailure::ExitBegun, PassingFailure::FullFileTable, PassingFailure::HeldBudget }) {
        SCOPED_TRACE(passing_failure_name(failure));
        // Declared outside the lambda so that the result can be checked once while_failing has
        // returned.
        zolta::Result<void> written;
        while_failing(failure, [&] {
            zolta::DocumentMemoryScope memory;
            written = zolta::store::write_manifest_entry(manifest_path(), "new", { "new", "1", 1, "h" });
        });
        ASSERT_FALSE(written);
        // The error has to carry the words for this failure, so a write refused for some other
        // reason does not pass.
        EXPECT_NE(written.error().find(passing_failure_words(failure)), std::string::npos) << written.error();
        // Comparing with == inside EXPECT_TRUE prints the short message on a mismatch, not two
        // texts of close to a megabyte or more.
        EXPECT_TRUE(zolta::read_file(manifest_path()).value() == before) << "the manifest lost entries";
    }
}

TEST_F(InstallManifestTest, ACorruptManifestIsKeptAsideBeforeItIsReplaced)
{
    write_text(manifest_path(), "{\"a\": {\"flow_id\"");
    ASSERT_TRUE(zolta::store::write_manifest_entry(manifest_path(), "b", { "b", "1", 1, "h" }));
    std::vector<std::string> kept;
    // The end of the copy's name is not fixed, so the folder is searched by prefix. The comparison
    // below then demands exactly one copy with the original bytes.
    for (auto const& entry : std::filesystem::directory_iterator(manifest_path().parent_path())) {
        if (entry.path().filename().string().starts_with("store-installed.json.corrupt-"))
            kept.push_back(zolta::read_file(entry.path()).value_or(""));
    }
    EXPECT_EQ(kept, std::vector<std::string> { "{\"a\": {\"flow_id\"" });
}

TEST_F(InstallManifestTest, WritingOneEntryKeepsTheOthersAndReplacesItsOwn)
{
    ASSERT_TRUE(zolta::store::write_manifest_entry(manifest_path(), "a", { "a", "1", 1, "h1" }));
    ASSERT_TRUE(zolta::store::write_manifest_entry(manifest_path(), "b", { "b", "1", 2, "h2" }));
    // Same slug as the first write, with new values: this has to replace that entry, not add a
    // third.
    ASSERT_TRUE(zolta::store::write_manifest_entry(manifest_path(), "a", { "a", "2", 3, "h3" }));
    auto manifest = zolta::store::read_manifest(manifest_path()).value();
    // Checked before the lookups, because indexing a map with a missing slug would add an empty
    // entry.
    ASSERT_EQ(manifest.size(), 2u);
    EXPECT_EQ(manifest["a"].version, "2");
    EXPECT_EQ(manifest["b"].installed_at, 2u);
}

TEST_F(InstallManifestTest, AFailedRenameLeavesNoTemporaryFileAndTheOldManifest)
{
    // A folder that is not empty cannot be replaced by a file.
    std::filesystem::create_directories(manifest_path() / "keep");
    // The new text can be written beside the target, but moving it into place fails because the
    // manifest path is a folder with something in it. That leaves a temporary file to be cleaned
    // up, which is checked below.
    auto written = zolta::store::write_manifest_atomic(manifest_path(), { { "a", { "a", "1", 1, "h" } } });
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Không ghi được manifest: ")) << written.error();
    EXPECT_FALSE(std::filesystem::exists(temp / "app" / "store-installed.json.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(manifest_path() / "keep"));
}

TEST_F(InstallManifestTest, InstalledListMarksLocalEditsAndCapturesEachContentOnce)
{
    install("demo", R"({"id":"demo"})");
    install("other", R"({"id":"other"})", "3.0");

    auto listed = zolta::store::installed(flows_dir(), manifest_path()).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].slug, "demo");
    EXPECT_FALSE(listed[0].locally_modified);
    EXPECT_EQ(listed[1].version, "3.0");
    EXPECT_EQ(edit_count("demo"), 0u);

    // One letter changes case and the length stays the same, so a comparison of sizes would miss
    // this edit.
    write_text(flows_dir() / "demo.json", R"({"id":"demO"})");
    // Three listings of the same edited content must add one record to the history, not three.
    for (int call = 0; call < 3; ++call) {
        listed = zolta::store::installed(flows_dir(), manifest_path()).value();
        EXPECT_TRUE(listed[0].locally_modified);
    }
    EXPECT_EQ(edit_count("demo"), 1u);

    // Putting the installed bytes back makes the hash match again. The flag clears, but the edit
    // captured earlier stays in the history.
    write_text(flows_dir() / "demo.json", R"({"id":"demo"})");
    listed = zolta::store::installed(flows_dir(), manifest_path()).value();
    EXPECT_FALSE(listed[0].locally_modified);
    EXPECT_EQ(edit_count("demo"), 1u);
}

TEST_F(InstallManifestTest, DeletedFlowsLeaveTheListAndShowAsRemoved)
{
    install("demo", "{}");
    install("gone", "{}");
    write_text(flows_dir() / "mine.json", "{}");
    // A file named just ".json" counts as a flow with an empty slug, which is the "" in the local
    // list below. The hidden file and the text file are left out.
    write_text(flows_dir() / ".json", "{}");
    write_text(flows_dir() / ".hidden.json", "{}");
    write_text(flows_dir() / "notes.txt", "x");
    // The manifest entry stays behind, and an entry without its file is what sync_state reports as
    // removed.
    std::filesystem::remove(flows_dir() / "gone.json");

    auto listed = zolta::store::installed(flows_dir(), manifest_path()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].slug, "demo");

    auto sync = zolta::store::sync_state(flows_dir(), manifest_path()).value();
    EXPECT_EQ(sync.removed, std::vector<std::string> { "gone" });
    // Local names the flow files whether or not they have an entry: demo was installed, mine was
    // not.
    EXPECT_EQ(sync.local, (std::vector<std::string> { "", "demo", "mine" }));
}

TEST_F(InstallManifestTest, WithoutManifestNothingIsInstalledAndLocalListsTheFolder)
{
    // Written in reverse order, so that the sorted result is not just the order of creation.
    write_text(flows_dir() / "b.json", "{}");
    write_text(flows_dir() / "a.json", "{}");
    EXPECT_TRUE(zolta::store::installed(flows_dir(), manifest_path()).value().empty());
    auto sync = zolta::store::sync_state(flows_dir(), manifest_path()).value();
    EXPECT_TRUE(sync.removed.empty());
    EXPECT_EQ(sync.local, (std::vector<std::string> { "a", "b" }));
    // A flows folder that does not exist gives an empty list and no error.
    EXPECT_TRUE(zolta::store::sync_state(temp / "missing", manifest_path()).value().local.empty());
}

TEST_F(InstallManifestTest, AListingSaysItCouldNotReadAFlowRatherThanLeaveItOutForTheMomentsReason)
{
    using zolta::store::EditRecording;
    install("small", "{}");
    // Larger than what the documents' memory always grants.
    install("large", R"({"pad":")" + std::string(zolta::SMALL_DOCUMENT_BYTES, 'x') + R"("})");
    zolta::DocumentMemoryScope memory;
    for (auto recording : { EditRecording::BestEffort, EditRecording::EveryEdit }) {
        // Taken anew in each pass and released at its end, so the second half of the test reads
        // without this pressure.
        HeldBudget held;
        auto listed = zolta::store::installed(flows_dir(), manifest_path(), recording);
        // One unreadable flow fails the whole listing under both modes, even though small comes to
        // two bytes.
        ASSERT_FALSE(listed) << "listed " << listed->size() << " flows";
        EXPECT_EQ(listed.error(), "Không đọc được file flow large: " + std::string(zolta::NO_DOCUMENT_MEMORY));
    }

    // A file that is no flow file at all holds no edit, and is left out whatever the listing is for.
    std::filesystem::remove(flows_dir() / "large.json");
    // The entry for large is still in the manifest, but a folder now stands where its file was.
    std::filesystem::create_directory(flows_dir() / "large.json");
    for (auto recording : { EditRecording::BestEffort, EditRecording::EveryEdit }) {
        auto listed = zolta::store::installed(flows_dir(), manifest_path(), recording);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().slug, "small");
    }
}

TEST_F(InstallManifestTest, AnEditThatCannotBeRecordedFailsOnlyALookBeforeAReplacement)
{
    using zolta::store::EditRecording;
    install("edited", "{}");
    write_text(flows_dir() / "edited.json", R"({"edited":true})");
    // The edit history cannot be made: a file stands where its folder goes.
    write_text(zolta::flow_edits::history_root(flows_dir()), "not a folder");

    testing::internal::CaptureStderr();
    auto listed = zolta::store::installed(flows_dir(), manifest_path(), EditRecording::BestEffort);
    // Fetched before the assertions, since a failed one would leave the test with the capture
    // still running.
    auto const reported = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().locally_modified);
    EXPECT_TRUE(reported.starts_with("flow_edits: không chụp được bản sửa của edited: ")) << reported;

    testing::internal::CaptureStderr();
    auto strict = zolta::store::installed(flows_dir(), manifest_path(), EditRecording::EveryEdit);
    // Ends the capture and drops the text; here the failure is looked for in the returned error.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().starts_with("Không lưu được bản sửa của edited: ")) << strict.error();
}

}
