/*
 * Checks the copies kept of flow files before they are overwritten: listing them, making one and
 * putting one back. A backup carries its slug, label and time in its file name, and the listing
 * reads them from there, newest first. The restore tests place files in the backup folder
 * directly, then check both the returned error and the bytes left in the flow file, since a
 * refused or failed restore must leave the current flow as it was. One test also holds the shared
 * document budget to see that a restore waits for memory.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/document_memory.h"
#include "core/files.h"
#include "core/text.h"
#include "store/store_backups.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

namespace {

// Both folders exist from the start so that tests can drop files straight into them. Tests about a
// missing backup folder remove it first.
class StoreBackupsTest : public ::testing::Test {
protected:
    StoreBackupsTest()
    {
        std::filesystem::create_directories(flows_dir());
        std::filesystem::create_directories(backups());
    }

    std::filesystem::path flows_dir() const { return temp / "app" / "flows"; }
    std::filesystem::path backups() const { return temp / "app" / "flows-backup"; }

    static void write_text(std::filesystem::path const& path, std::string const& text)
    {
        // Binary mode matters here, as several tests compare bytes that are not text.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    TempDir temp;
};

TEST_F(StoreBackupsTest, ListingReadsSlugLabelAndTimeFromTheName)
{
    // Four of these count: the slug ends at the first "--" and the time follows the last, so
    // demo--a--b--42 has the label "a--b". A plus sign before the digits is accepted, and so is an
    // extension other than .json. Left out are names without a label, times that are missing or
    // not an unsigned number, the slug demo2, and 18446744073709551616, which is 2^64 and one more
    // than 64 bits can hold.
    for (auto const* name : { "demo--1.0.0--42.json", "demo--42.json", "demo--1.0.0--soon.json", "demo--a--b--42.json",
             "demo2--1.0.0--50.json", "demo--local--+7.json", "demo--x---1.json", "demo--x--.json", "demo--x--+.json",
             "demo--x--18446744073709551616.json", "demo--v--100.bak" })
        write_text(backups() / name, "{}");

    auto listed = zolta::store::list_backups(flows_dir(), "demo");
    ASSERT_EQ(listed.size(), 4u);
    // The .bak file has the highest time, so it comes first.
    EXPECT_EQ(listed[0].version, "v");
    EXPECT_EQ(listed[0].backed_up_at, 100u);
    // 42 twice: folder order decides between them, so only the set is checked.
    std::set<std::string> labels_at_42;
    for (auto const& entry : listed) {
        if (entry.backed_up_at == 42)
            labels_at_42.insert(entry.version);
        EXPECT_EQ(entry.slug, "demo");
    }
    EXPECT_EQ(labels_at_42, (std::set<std::string> { "1.0.0", "a--b" }));
    EXPECT_EQ(listed[3].version, "local");
    EXPECT_EQ(listed[3].backed_up_at, 7u);
    // The path keeps the name as it is on disk, with the plus sign, though the time was read as 7.
    EXPECT_EQ(listed[3].path, zolta::path_text(backups() / "demo--local--+7.json"));
}

TEST_F(StoreBackupsTest, NoBackupFolderListsNothing)
{
    // The fixture made this folder, so it has to go before the missing case can be seen.
    std::filesystem::remove_all(backups());
    EXPECT_TRUE(zolta::store::list_backups(flows_dir(), "demo").empty());
}

TEST_F(StoreBackupsTest, BackupCopiesTheFileExactlyUnderItsLabel)
{
    // The backup has to create the folder by itself.
    std::filesystem::remove_all(backups());
    // The last byte is not valid UTF-8, so a copy that went through text decoding would differ.
    write_text(flows_dir() / "demo.json", "{\"id\": \"demo\"}\n\xff");
    ASSERT_TRUE(zolta::store::backup_before_overwrite(flows_dir(), "demo", "local"));
    auto listed = zolta::store::list_backups(flows_dir(), "demo");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].version, "local");
    EXPECT_EQ(zolta::read_file(listed[0].path).value_or(""), "{\"id\": \"demo\"}\n\xff");

    // A flow that does not exist is an error, not an empty backup.
    auto missing = zolta::store::backup_before_overwrite(flows_dir(), "absent", "1.0");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Không đọc được file flow để sao lưu: ")) << missing.error();
}

TEST_F(StoreBackupsTest, RestoreWritesOnlyFromInsideTheBackupFolder)
{
    std::string const backup = R"({"id":"demo","from":"backup"})";
    write_text(backups() / "demo--1--5.json", backup);
    write_text(temp / "app" / "outside.json", "outside");
    // The link's own path lies inside the backup folder while its target does not, so a check on
    // the path text alone would let it through.
    std::filesystem::create_symlink(temp / "app" / "outside.json", backups() / "demo--link--6.json");
    write_text(flows_dir() / "demo.json", "current");

    struct Case {
        std::string slug;
        std::string path;
        std::string error_start;
    };
    // The first four paths lead out of the backup folder or to nothing. The folder itself gets
    // past the path check and fails when it is read as a file. The last case pairs a good backup
    // with a slug that would climb out of the flows folder.
    Case const cases[] = {
        { "demo", (backups() / ".." / "outside.json").string(), "Đường dẫn sao lưu không hợp lệ." },
        { "demo", (temp / "app" / "outside.json").string(), "Đường dẫn sao lưu không hợp lệ." },
        { "demo", (backups() / "demo--link--6.json").string(), "Đường dẫn sao lưu không hợp lệ." },
        { "demo", (backups() / "missing.json").string(), "Đường dẫn sao lưu không hợp lệ." },
        { "demo", backups().string(), "Không đọc được file sao lưu: " },
        { "../escape", (backups() / "demo--1--5.json").string(), "slug không hợp lệ." },
    };
    for (auto const& entry : cases) {
        auto restored = zolta::store::restore_backup(flows_dir(), entry.slug, entry.path);
        ASSERT_FALSE(restored) << entry.path;
        EXPECT_TRUE(restored.error().starts_with(entry.error_start)) << restored.error();
        EXPECT_EQ(zolta::read_file(flows_dir() / "demo.json").value_or(""), "current");
    }
    // This is where "../escape" would have landed when joined to the flows folder.
    EXPECT_FALSE(std::filesystem::exists(temp / "app" / "escape.json"));

    ASSERT_TRUE(zolta::store::restore_backup(flows_dir(), "demo", (backups() / "demo--1--5.json").string()));
    EXPECT_EQ(zolta::read_file(flows_dir() / "demo.json").value_or(""), backup);

    // A backup is a byte copy the application made, and goes back as it is even when it is no JSON at all.
    for (std::string const& bytes : { std::string("{\"id\":"), std::string("not json\n\xff\x00 at all", 18) }) {
        // The second value is built with its length, 18, because it holds a zero byte; without the
        // length the string would stop there, after 10 bytes.
        write_text(backups() / "demo--1--7.json", bytes);
        auto restored = zolta::store::restore_backup(flows_dir(), "demo", (backups() / "demo--1--7.json").string());
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(zolta::read_file(flows_dir() / "demo.json").value_or(""), bytes);
    }
}

TEST_F(StoreBackupsTest, ARestoreHoldsItsCopyWithinTheBudgetOfDocuments)
{
    // A copy larger than what the budget grants beside its line (a medium document), restored while another holder has taken all of the budget
    // and gone past its limit: the restore waits for room before it reads the copy, and writes once room comes
    // back. The copy is changed in place while the restore waits, so a restore that held the bytes it read first
    // writes the old ones.
    auto const copy_of_size = [](std::string const& start) {
        // Pads with spaces to a fixed total, which leaves the JSON valid. Subtracting the length
        // of the start gives both versions the same size, so they differ in one digit near the
        // front.
        return start
            + std::string(zolta::DOCUMENT_MEMORY_BYTES / zolta::MEDIUM_DOCUMENT_PART + 1024 * 1024 - start.size(), ' ');
    };
    write_text(backups() / "demo--1--5.json", copy_of_size(R"({"id":"demo","v":1})"));
    std::string const backup = copy_of_size(R"({"id":"demo","v":2})");
    write_text(flows_dir() / "demo.json", "current");
    auto holder = std::make_unique<zolta::DocumentMemory>();
    ASSERT_TRUE(holder->take(zolta::DOCUMENT_MEMORY_BYTES, false));
    // One byte more than the whole budget, and this take has to succeed as well for the holder to
    // be past the limit.
    ASSERT_TRUE(holder->take(1, false));

    auto restored = std::async(std::launch::async,
        [&] { return zolta::store::restore_backup(flows_dir(), "demo", (backups() / "demo--1--5.json").string()); });
    // Running out of time is the wanted outcome: the restore is still waiting for room. A restore
    // that finished early would return ready here.
    EXPECT_EQ(restored.wait_for(scaled(std::chrono::milliseconds(300))), std::future_status::timeout)
        << "the restore held its copy outside the budget";
    EXPECT_EQ(zolta::read_file(flows_dir() / "demo.json").value_or(""), "current");
    // Done while the restore waits and before the budget is freed, so the new bytes can reach the
    // flow only if the copy is read after the wait.
    write_text(backups() / "demo--1--5.json", backup);
    // Destroying the holder gives back all that it took and lets the restore go on.
    holder.reset();
    ASSERT_EQ(restored.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto const done = restored.get();
    ASSERT_TRUE(done) << done.error();
    auto const written = zolta::read_file(flows_dir() / "demo.json").value_or("");
    // The first 20 characters are enough to tell the versions apart, as the JSON before the
    // padding is 19 long.
    EXPECT_TRUE(written == backup) << "written: " << written.substr(0, 20);
    // The restore must have returned its own share too, not just the holder.
    EXPECT_EQ(zolta::document_budget().held(), 0u);
}

TEST_F(StoreBackupsTest, ARestoreThatFailsPartWayKeepsTheCurrentFlow)
{
    write_text(backups() / "demo--1--5.json", R"({"id":"demo","pad":")" + std::string(16 * 1024, 'b') + R"("})");
    write_text(flows_dir() / "demo.json", "current");

    // Declared outside the block so that the checks below run after the size limit has ended.
    zolta::Result<void> restored;
    {
        // Writes past 4 KiB fail, as on a disk that fills up part way through the file.
        FileSizeLimit full_disk(4096);
        // If the limit did not take hold, the restore would simply succeed and the test would say
        // nothing about a full disk.
        ASSERT_TRUE(full_disk.active());
        restored = zolta::store::restore_backup(flows_dir(), "demo", (backups() / "demo--1--5.json").string());
    }
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().starts_with("Không ghi lại được file flow: ")) << restored.error();
    EXPECT_EQ(zolta::read_file(flows_dir() / "demo.json").value_or(""), "current");
    // The whole folder is listed, so a partly written file left under any other name would show
    // up.
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(flows_dir()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string> { "demo.json" });
}

}
