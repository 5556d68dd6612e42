/*
 * Exercises secret keeping at two levels. The DevSecretsFile tests drive FileSecretStore on a real
 * JSON file and look at its bytes, mode and behaviour on damage, passing failures and concurrent
 * writers. The SecretStorageTest fixture then puts that same file store behind SecretStorage,
 * beside a fake system store whose script the test edits while it runs. A trust check picks
 * between the two: untrusted storage stays with the file, while trusted storage goes to the system
 * store first and falls back to the file when a write or read is refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "account/secret_storage.h"
#include "account/secret_store.h"
#include "core/document_memory.h"
#include "core/files.h"
#include "support/passing_failures.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::auth;

namespace {

// An unreadable file comes back as "<missing>", which differs from an empty file's "" and from
// "{}" in a failed comparison.
std::string read_text(std::filesystem::path const& path)
{
    return read_file(path).value_or("<missing>");
}

// Returns the permission bits alone, without the file type. A file that cannot be examined gives
// 0, which cannot pass for the expected 0600.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

// Replaces whatever the file held. The stream closes on return, so a store may read the file right
// afterwards.
void write_text(std::filesystem::path const& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(DevSecretsFile, WritesPrettySortedPrivateJson)
{
    TempDir folder;
    FileSecretStore file(folder.path());
    auto const path = folder / FileSecretStore::FILE_NAME;

    // The keys are set in reverse alphabetical order, so the text below shows that sorting comes
    // from the store and not from insertion.
    ASSERT_TRUE(file.set("zeta", "z"));
    ASSERT_TRUE(file.set("account-session", "zs=1"));
    EXPECT_EQ(read_text(path), "{\n  \"account-session\": \"zs=1\",\n  \"zeta\": \"z\"\n}");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(file.get("account-session").value(), "zs=1");

    ASSERT_TRUE(file.remove("zeta"));
    ASSERT_TRUE(file.remove("account-session"));
    // Removing the last key leaves an empty object; the file itself stays.
    EXPECT_EQ(read_text(path), "{}");
    EXPECT_EQ(file.get("account-session").value(), std::nullopt);
}

TEST(DevSecretsFile, RemovingFromAMissingFileCreatesAnEmptyOne)
{
    TempDir folder;
    FileSecretStore file(folder.path());
    ASSERT_TRUE(file.remove("account-session"));
    EXPECT_EQ(read_text(folder / FileSecretStore::FILE_NAME), "{}");
}

TEST(DevSecretsFile, AnExistingReadableFileBecomesPrivate)
{
    TempDir folder;
    auto const path = folder / FileSecretStore::FILE_NAME;
    write_text(path, R"({"other":"x"})");
    // The mode is set explicitly because the one a new file gets depends on the process's umask.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    FileSecretStore file(folder.path());
    ASSERT_TRUE(file.set("account-session", "zs=1"));
    EXPECT_EQ(mode_of(path), 0600u);
    // Tightening the mode must not cost the keys that were already there: "other" survives beside
    // the new entry.
    EXPECT_EQ(file.read_all(), (std::map<std::string, std::string> { { "account-session", "zs=1" }, { "other", "x" } }));
}

TEST(DevSecretsFile, DamagedOrForeignFilesReadAsEmptyAndAreReplaced)
{
    // Only an object whose values are all strings counts. One bad value spoils the whole file: in
    // {"a":"x","b":null} the good "a" is not salvaged either. A byte that is not UTF-8 and text
    // after the closing brace are treated the same way.
    for (std::string_view content : { "", "not json", "[]", R"({"a":1})", R"({"a":"x","b":null})", "\"text\"",
             "{\"a\":\"\xFF\"}", "{\"a\":\"x\"} trailing" }) {
        TempDir folder;
        auto const path = folder / FileSecretStore::FILE_NAME;
        write_text(path, content);
        FileSecretStore file(folder.path());
        EXPECT_TRUE(file.read_all().empty()) << content;
        EXPECT_EQ(file.get("a").value(), std::nullopt) << content;
        // The unreadable content does not block a write; the new file holds nothing but the new
        // key.
        ASSERT_TRUE(file.set("b", "y")) << content;
        EXPECT_EQ(read_text(path), "{\n  \"b\": \"y\"\n}") << content;
    }
}

// Damage and a passing failure must be told apart. Damaged content may be replaced, but if a
// failed read were taken for an empty file, the next set would write back just its own key and
// lose the rest.
TEST(DevSecretsFile, AChangeNeverWritesOverAFileItCouldNotReadForTheMomentsReason)
{
    TempDir folder;
    auto const path = folder / FileSecretStore::FILE_NAME;
    // Past the share of a document that is always granted, so that reading it needs room in the documents' memory.
    write_text(path, "{\n  \"account-session\": \"zs=1\",\n  \"big\": \"" + std::string(3 * 1024 * 1024, 'x') + "\"\n}");
    // Kept to compare byte for byte after each failure. The same file and store go through the
    // three failures in turn, so a loss in one round would show in the later ones too.
    auto const before = read_text(path);
    FileSecretStore file(folder.path());
    for (auto failure : { PassingFailure::ExitBegun, PassingFailure::FullFileTable, PassingFailure::HeldBudget }) {
        SCOPED_TRACE(passing_failure_name(failure));
        Result<void> set;
        // The results are declared outside the lambda because they are examined after
        // while_failing has returned, when the failure no longer holds.
        Result<std::optional<std::string>> got;
        while_failing(failure, [&] {
            DocumentMemoryScope memory;
            set = file.set("other", "v");
            got = file.get("account-session");
        });
        ASSERT_FALSE(set);
        EXPECT_NE(set.error().find(passing_failure_words(failure)), std::string::npos) << set.error();
        // Either an error or the real value is acceptable here. What must not happen is a
        // successful answer of "no such key", which a caller would take as being signed out.
        EXPECT_FALSE(got && !*got) << "a session that could not be read was answered as none";
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two
        // texts of 3 MiB.
        EXPECT_TRUE(read_text(path) == before) << "the file lost its secrets";
    }
}

TEST(DevSecretsFile, ADamagedFileIsKeptAsideBeforeItIsReplaced)
{
    TempDir folder;
    write_text(folder / FileSecretStore::FILE_NAME, "{\"account-session\": \"zs=");
    FileSecretStore file(folder.path());
    ASSERT_TRUE(file.set("k", "v"));
    // The copy's name has a varying end after ".corrupt-", so the folder is searched by prefix.
    // Comparing the whole list also checks that exactly one copy was made, with the damaged bytes
    // unchanged.
    std::vector<std::string> kept;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with(std::string(FileSecretStore::FILE_NAME) + ".corrupt-"))
            kept.push_back(read_text(entry.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string> { "{\"account-session\": \"zs=" });
}

TEST(DevSecretsFile, UnknownFolderReadsEmptyAndRefusesWrites)
{
    // The store can take a function in place of a path; here it answers that the folder is not
    // known. Reads then act as if nothing were stored, while set and remove report an error so
    // that a secret is not silently dropped.
    FileSecretStore file([] { return std::optional<std::filesystem::path>(); });
    EXPECT_TRUE(file.read_all().empty());
    EXPECT_EQ(file.set("k", "v").error(), "dev secrets: chưa biết thư mục app-data");
    EXPECT_EQ(file.remove("k").error(), "dev secrets: chưa biết thư mục app-data");
}

TEST(DevSecretsFile, AFolderWhereTheFileShouldBeIsNeitherReadAsEmptyNorReplaced)
{
    TempDir folder;
    // The inner folder makes the obstacle non-empty, and finding it afterwards proves that the
    // obstacle was neither removed nor moved aside.
    std::filesystem::create_directories(folder / FileSecretStore::FILE_NAME / "inside");
    FileSecretStore file(folder.path());
    auto written = file.set("k", "v");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "dev secrets: đọc lỗi: Not a regular file");
    EXPECT_TRUE(std::filesystem::is_directory(folder / FileSecretStore::FILE_NAME / "inside"));
}

// Each set reads the file, adds a key and writes the file back. If two threads overlapped in that
// sequence, the later write would drop the other's key and the count would fall short of 4 × 10 =
// 40.
TEST(DevSecretsFile, ConcurrentChangesKeepEveryKey)
{
    TempDir folder;
    FileSecretStore file(folder.path());
    std::vector<std::jthread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        writers.emplace_back([&file, writer] {
            for (int key = 0; key < 10; ++key)
                (void)file.set(fmt::format("k{}-{}", writer, key), "v");
        });
    }
    // Destroying a jthread joins it, so the writers have finished before the file is read.
    writers.clear();
    EXPECT_EQ(file.read_all().size(), 40u);
}

// A system store that records what reaches it and fails where told to.
class FakeSystemStore final : public SecretStore {
public:
    // Lives outside the store because SecretStorage owns the store it opens. A test can still
    // change the failures and look at the items afterwards through this shared object.
    struct Script {
        std::map<std::string, std::string> items;
        // Counts down by one per refused set, so a number picks how many attempts in a row fail.
        // The two flags below keep failing until they are reset.
        int failing_sets { 0 };
        bool failing_gets { false };
        bool failing_removes { false };
        int opened { 0 };
    };

    explicit FakeSystemStore(Script& script)
        : m_script(script)
    {
    }

    Result<std::optional<std::string>> get(std::string_view key) override
    {
        if (m_script.failing_gets)
            return fail("read refused");
        auto found = m_script.items.find(std::string(key));
        // A missing key is a success holding nullopt, which is distinct from the failure returned
        // above.
        return found == m_script.items.end() ? std::nullopt : std::optional(found->second);
    }
    Result<void> set(std::string_view key, std::string_view value) override
    {
        if (m_script.failing_sets > 0) {
            --m_script.failing_sets;
            return fail("write refused");
        }
        m_script.items[std::string(key)] = std::string(value);
        return {};
    }
    Result<void> remove(std::string_view key) override
    {
        if (m_script.failing_removes)
            return fail("locked");
        m_script.items.erase(std::string(key));
        return {};
    }

private:
    // Held by reference, so the script must outlive the store.
    Script& m_script;
};

class SecretStorageTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture and count their calls. A storage made here must therefore
    // not outlive the test that made it.
    SecretStorage make_storage(bool trusted, bool opens = true)
    {
        return SecretStorage(
            [this, trusted] {
                ++trust_checks;
                return trusted;
            },
            [this, opens]() -> Result<std::unique_ptr<SecretStore>> {
                // Counted before the outcome is decided, so a failed opening counts as well.
                ++system.opened;
                if (!opens)
                    return fail("no bus");
                return std::unique_ptr<SecretStore>(new FakeSystemStore(system));
            },
            file);
    }

    TempDir folder;
    // Shared with the storage, so a test can plant or inspect file entries behind its back. It is
    // built from folder's path and so has to be declared after it.
    std::shared_ptr<FileSecretStore> file { std::make_shared<FileSecretStore>(folder.path()) };
    FakeSystemStore::Script system;
    int trust_checks { 0 };
};

TEST_F(SecretStorageTest, UntrustedKeepsEverythingInTheFileAndNeverOpensTheSystemStore)
{
    auto storage = make_storage(false);
    ASSERT_TRUE(storage.write_secret("account-session", "zs=1"));
    EXPECT_EQ(storage.read_secret("account-session").value(), "zs=1");
    EXPECT_EQ(file->get("account-session").value(), "zs=1");
    ASSERT_TRUE(storage.remove_secret("account-session", "phiên đăng nhập"));
    EXPECT_EQ(read_text(folder / FileSecretStore::FILE_NAME), "{}");
    EXPECT_EQ(system.opened, 0);
    // Three operations, one check: the answer is remembered after the first use.
    EXPECT_EQ(trust_checks, 1);
}

TEST_F(SecretStorageTest, TrustedWriteGoesToTheSystemStoreAndCleansTheFile)
{
    // A stale copy left in the file could come back as the session if the system store later
    // failed to read, so a successful system write has to clear it.
    ASSERT_TRUE(file->set("account-session", "zs=stale"));
    auto storage = make_storage(true);
    ASSERT_TRUE(storage.write_secret("account-session", "zs=1"));
    EXPECT_EQ(system.items["account-session"], "zs=1");
    EXPECT_EQ(file->get("account-session").value(), std::nullopt);
    EXPECT_EQ(storage.read_secret("account-session").value(), "zs=1");

    ASSERT_TRUE(storage.remove_secret("account-session", "phiên đăng nhập"));
    EXPECT_TRUE(system.items.empty());
    EXPECT_EQ(read_text(folder / FileSecretStore::FILE_NAME), "{}");
}

TEST_F(SecretStorageTest, TrustedWriteRetriesOnceThenFallsBackToTheFile)
{
    auto storage = make_storage(true);
    // The first attempt uses up the single failure and the second one stores the value.
    system.failing_sets = 1;
    ASSERT_TRUE(storage.write_secret("account-session", "zs=1"));
    EXPECT_EQ(system.items["account-session"], "zs=1");

    // Now both attempts fail, and the value goes to the file. The write still succeeds for the
    // caller.
    system.failing_sets = 2;
    ASSERT_TRUE(storage.write_secret("account-session", "zs=2"));
    EXPECT_EQ(file->get("account-session").value(), "zs=2");
    // The retry removed the system store's older item, so the value the file took is what reads find.
    EXPECT_FALSE(system.items.contains("account-session"));
    EXPECT_EQ(storage.read_secret("account-session").value(), "zs=2");
    // A system store that fails to read is passed over for the file as well.
    system.items["account-session"] = "zs=system";
    system.failing_gets = true;
    EXPECT_EQ(storage.read_secret("account-session").value(), "zs=2");
    system.failing_gets = false;
    // Once the system store reads again its item wins over the file's, which is why an old item
    // must not stay there after a fallback.
    EXPECT_EQ(storage.read_secret("account-session").value(), "zs=system");
}

TEST_F(SecretStorageTest, TrustedFailuresToOpenOrRemoveAreReported)
{
    // Trusted storage that cannot open the system store reports it for reads, writes and removals;
    // it does not fall back to the file as it does for a refused write.
    auto closed = make_storage(true, false);
    EXPECT_EQ(closed.read_secret("account-session").error(), "Không truy cập được kho lưu trữ hệ thống: no bus");
    EXPECT_EQ(closed.write_secret("account-session", "v").error(), "Không truy cập được kho lưu trữ hệ thống: no bus");
    EXPECT_EQ(closed.remove_secret("account-session", "phiên đăng nhập").error(),
        "Không truy cập được kho lưu trữ hệ thống: no bus");

    ASSERT_TRUE(file->set("account-session", "zs=file"));
    auto storage = make_storage(true);
    system.items["account-session"] = "zs=1";
    system.failing_removes = true;
    // The label passed in is used in the message, while the key name stays out of it.
    EXPECT_EQ(storage.remove_secret("account-session", "phiên đăng nhập").error(),
        "Không xoá được phiên đăng nhập: locked");
    // The file is cleaned all the same.
    EXPECT_EQ(file->get("account-session").value(), std::nullopt);
}

TEST_F(SecretStorageTest, TrustIsDecidedOnceEvenUnderConcurrentFirstUse)
{
    auto storage = make_storage(true);
    std::vector<std::jthread> callers;
    for (int caller = 0; caller < 8; ++caller)
        callers.emplace_back([&storage] { (void)storage.system_store_trusted(); });
    // Joins the eight callers, so the read below comes after their first use and must reuse the
    // answer.
    callers.clear();
    (void)storage.read_secret("k");
    EXPECT_EQ(trust_checks, 1);
}

TEST_F(SecretStorageTest, KeepingSecretsInTheFileIsToldOnce)
{
    // One notice ends in one line break, so counting breaks counts notices.
    auto count_lines = [](std::string const& text) { return std::count(text.begin(), text.end(), '\n'); };

    // No system store: the first use says so, once.
    auto untrusted = make_storage(false);
    // gtest allows one stderr capture at a time; each must be ended with GetCapturedStderr before
    // the next begins.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(untrusted.write_secret("account-session", "zs=1"));
    ASSERT_TRUE(untrusted.read_secret("account-session"));
    ASSERT_TRUE(untrusted.write_secret("account-session", "zs=2"));
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(untrusted.file_fallback_in_use());
    EXPECT_EQ(count_lines(said), 1) << said;
    EXPECT_TRUE(said.starts_with("secrets: no Secret Service answers on the session bus; secrets are kept in the "
                                 "private file .dev-secrets.json"))
        << said;
    EXPECT_EQ(said.find("zs="), std::string::npos) << "the secret itself is never written out";

    // A working system store: nothing to tell.
    ASSERT_TRUE(file->remove("account-session"));
    // A new storage starts with its own notice state, so the message printed for the untrusted one
    // does not count here.
    auto trusted = make_storage(true);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(trusted.write_secret("account-session", "zs=3"));
    EXPECT_EQ(trusted.read_secret("account-session").value(), "zs=3");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(trusted.file_fallback_in_use());

    // Once it refuses a secret that the file then takes, that is told, once.
    system.failing_sets = 4;
    testing::internal::CaptureStderr();
    // Each write makes two attempts, so the four scripted failures cover both writes and both
    // values land in the file.
    ASSERT_TRUE(trusted.write_secret("account-session", "zs=4"));
    ASSERT_TRUE(trusted.write_secret("account-session", "zs=5"));
    said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(trusted.file_fallback_in_use());
    EXPECT_EQ(count_lines(said), 1) << said;
    EXPECT_NE(said.find("the Secret Service refused a secret (write refused)"), std::string::npos) << said;
}

}
