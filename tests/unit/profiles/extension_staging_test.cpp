/*
 * Follows a package from the user's choice to a staged preview. A store link is reduced to an id
 * and a download address; a chosen file or folder is unpacked or copied into a folder named by a
 * fresh token under .staging, and described from its manifest. A newer preview clears the older
 * one, and the failures checked here leave no staged folder behind. The tests look both at the
 * returned preview and at the folders on disk, which is where the two halves have to agree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/crypto.h"
#include "profiles/extension_folders.h"
#include "profiles/extension_staging.h"
#include "support/state_fixture.h"
#include "support/zip_builder.h"

using namespace zolta;
using namespace zolta::profile_extensions;
namespace fs = std::filesystem;

namespace {

// Thirty-two letters from a to p, the form in which store ids are accepted.
constexpr char const* STAGING_STORE_ID = "abcdefghijklmnopabcdefghijklmnop";

}

TEST(StoreIdParsing, IdsAndLinks)
{
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    std::string const id = STAGING_STORE_ID;
    // A bare id has to be lowercase and within a to p, so the variant ending in "q" fails. In a
    // link the host may be in any case, but the id may not. The id is found in the path or in the
    // query, and on chrome.google.com only beneath /webstore.
    std::vector<Case> const cases = {
        { id, id },
        { "  " + id + "\n", id },
        { "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", std::nullopt },
        { "abcdefghijklmnopabcdefghijklmnoq", std::nullopt },
        { "https://chromewebstore.google.com/detail/dark-reader/" + id, id },
        { "https://chromewebstore.google.com/detail/" + id + "?hl=vi", id },
        { "HTTPS://ChromeWebStore.Google.com/detail/x/" + id, id },
        { "https://chrome.google.com/webstore/detail/name/" + id, id },
        { "https://chrome.google.com/webstore/search?id=" + id + "&x=1", id },
        { "https://chromewebstore.google.com/detail/x/ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", std::nullopt },
        { "https://chromewebstore.google.com/detail/dark-reader", std::nullopt },
        { "https://chrome.google.com/extensions/" + id, std::nullopt },
        { "https://example.com/" + id, std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& test : cases)
        EXPECT_EQ(parse_store_id(test.text), test.id) << test.text;
}

TEST(PreviewTokens, SixteenLowercaseHexDigitsThatDoNotRepeat)
{
    std::set<std::string> seen;
    for (int round = 0; round < 200; ++round) {
        std::string const token = new_token();
        ASSERT_EQ(token.size(), 16u);
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            << token;
        // The token becomes a folder name under .staging, so it has to pass the same check as a
        // profile id.
        EXPECT_TRUE(is_safe_segment(token));
        seen.insert(token);
    }
    // A set drops duplicates, so 200 members after 200 rounds means that no token came twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ExtensionKeys, FileKeysTakeSixDigestBytes)
{
    // Six digest bytes are twelve hex digits, the beginning of the well-known SHA-256 value of
    // "abc".
    EXPECT_EQ(file_extension_key(sha256_hex("abc")), "file-ba7816bf8f01");
}

class ExtensionStagingTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // state without checking it again.
        ASSERT_TRUE(state);
    }

    fs::path staging() const { return app_data_dir() / "profile-extensions" / ".staging"; }
    fs::path profile_extensions_dir(std::string const& profile_id) const { return app_data_dir() / "profile-extensions" / profile_id; }

    // The file is placed outside the application data folder, as a user's own file would be, so
    // nothing in the staging area comes from the setup.
    fs::path write_binary(std::string const& name, std::string const& bytes)
    {
        fs::path const path = temp / "picked" / name;
        write_text(path, bytes);
        return path;
    }

    std::vector<std::string> staged_tokens() const
    {
        std::vector<std::string> tokens;
        std::error_code ignored;
        // With an error code the iterator over a missing folder is simply at its end, so a staging
        // area that was never created counts as having no tokens.
        for (auto const& entry : fs::directory_iterator(staging(), ignored))
            tokens.push_back(entry.path().filename().string());
        return tokens;
    }

    std::shared_ptr<WorkerState> state;
};

TEST_F(ExtensionStagingTest, FilePreviewsReadCrxAndZipByTheirBytes)
{
    std::string const archive = extension_zip("Dark Reader", "4.9", R"(["storage", "tabs", "<all_urls>"])").build();
    // The bytes are a .crx container although the name ends in .zip: the format is recognised from
    // the content, not from the extension.
    fs::path const crx_named_zip = write_binary("dark.zip", ZipBuilder::crx3(archive));

    auto preview = extension_preview_file(*state, "p1", "  " + crx_named_zip.string() + "  ");
    ASSERT_TRUE(preview) << preview.error();
    // Without a store id the key is derived from the manifest name, not from the file name or the
    // package bytes. That is why the plain ZIP further down gets the same key as this container.
    EXPECT_EQ(preview->key, file_extension_key(sha256_hex("Dark Reader")));
    EXPECT_EQ(preview->name, "Dark Reader");
    EXPECT_EQ(preview->version, "4.9");
    EXPECT_EQ(preview->source, "file");
    EXPECT_EQ(preview->store_id, std::nullopt);
    EXPECT_EQ(preview->file_name, std::optional<std::string>("dark.zip"));
    EXPECT_EQ(preview->permissions, (std::vector<std::string> { "storage", "tabs" }));
    EXPECT_TRUE(preview->all_sites);
    EXPECT_FALSE(preview->replaces);
    EXPECT_EQ(preview->token.size(), 16u);
    // The token is the link between a preview and its unpacked files.
    EXPECT_TRUE(fs::exists(staging() / preview->token / "manifest.json"));

    // A plain ZIP archive works the same, and the newer preview clears the older one.
    fs::path const zip = write_binary("plain.crx.zip", archive);
    auto second = extension_preview_file(*state, "p1", zip.string());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(staged_tokens(), std::vector<std::string> { second->token });
    EXPECT_EQ(second->key, preview->key);
}

TEST_F(ExtensionStagingTest, FilePreviewRefusals)
{
    auto missing = extension_preview_file(*state, "p1", (temp / "nothing.crx").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Không mở được file đã chọn.");

    fs::path const text = write_binary("notes.crx", "these are notes, not an extension");
    auto not_package = extension_preview_file(*state, "p1", text.string());
    ASSERT_FALSE(not_package);
    EXPECT_EQ(not_package.error(), "Chỉ nhận file .crx, .zip hoặc thư mục extension.");
    // Text with a .crx name is turned away for its content, and nothing is left in staging.
    EXPECT_TRUE(staged_tokens().empty());

    // A sound archive, so it is unpacked first and fails at the manifest; the token folder made
    // for it has to be removed again.
    fs::path const no_manifest = write_binary("empty.zip", ZipBuilder().file("readme.txt", "x").build());
    auto without_manifest = extension_preview_file(*state, "p1", no_manifest.string());
    ASSERT_FALSE(without_manifest);
    EXPECT_EQ(without_manifest.error(), "Không thấy manifest.json — đây không phải extension Chrome.");
    EXPECT_TRUE(staged_tokens().empty());

    fs::path const broken_crx = write_binary("broken.crx", ZipBuilder::crx3(""));
    auto truncated = extension_preview_file(*state, "p1", broken_crx.string());
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error(), "File .crx bị cắt cụt.");
    EXPECT_TRUE(staged_tokens().empty());

    // The package is unpacked before the profile id is looked at; the staged copy is then removed.
    fs::path const good = write_binary("good.zip", extension_zip("Good").build());
    auto unsafe = extension_preview_file(*state, "p1/../p2", good.string());
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(), "Mã hồ sơ không hợp lệ.");
    EXPECT_TRUE(staged_tokens().empty());
}

TEST_F(ExtensionStagingTest, FileSizeLimitIsExactlyOneHundredMebibytes)
{
    fs::path const exact = temp / "picked" / "exact.crx";
    fs::path const over = temp / "picked" / "over.crx";
    write_text(exact, "");
    write_text(over, "");
    // Sparse files: their size costs no disk.
    ASSERT_EQ(::truncate(exact.c_str(), static_cast<off_t>(MAX_PACKAGE_BYTES)), 0);
    // One byte above the limit. The files were created empty beforehand because truncate changes
    // the size of an existing file and does not make a new one.
    ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(MAX_PACKAGE_BYTES + 1)), 0);

    auto too_large = extension_preview_file(*state, "p1", over.string());
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "File extension quá lớn.");
    EXPECT_TRUE(staged_tokens().empty());

    // Exactly at the limit the file is read, and refused only for what it holds.
    auto read_whole = extension_preview_file(*state, "p1", exact.string());
    ASSERT_FALSE(read_whole);
    EXPECT_EQ(read_whole.error(), "Chỉ nhận file .crx, .zip hoặc thư mục extension.");
}

TEST_F(ExtensionStagingTest, FolderPreviewsFollowTheChosenLinkButCopyNoLinks)
{
    fs::path const folder = temp / "unpacked" / "my-extension";
    write_text(folder / "manifest.json", R"({"name": "", "version": "2"})");
    write_text(temp / "outside-secret.txt", "secret");
    fs::create_symlink(temp / "outside-secret.txt", folder / "secret-link.txt");
    fs::create_directory_symlink(folder, temp / "chosen-link");

    // The chosen path is itself a link with a slash at the end. It is followed because the user
    // picked it, and the displayed name is still its last component, "chosen-link".
    auto preview = extension_preview_file(*state, "p1", (temp / "chosen-link").string() + "/");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->file_name, std::optional<std::string>("chosen-link"));
    // An empty name keys the preview by the package: for a folder, the path text as chosen (trimmed).
    EXPECT_EQ(preview->key, file_extension_key(sha256_hex((temp / "chosen-link").string() + "/")));
    EXPECT_EQ(preview->name, "");
    EXPECT_TRUE(fs::exists(staging() / preview->token / "manifest.json"));
    // A link found inside the folder is left out, so the secret it points to does not enter the
    // staged copy.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging() / preview->token / "secret-link.txt")));
}

TEST_F(ExtensionStagingTest, ReplacesTellsWhetherTheProfileHoldsTheKey)
{
    fs::path const package = write_binary("abc.zip", extension_zip("abc").build());
    auto first = extension_preview_file(*state, "p1", package.string());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->key, "file-ba7816bf8f01");
    EXPECT_FALSE(first->replaces);

    // An empty folder named by the key is enough: replaces asks whether the folder exists, not
    // what it holds.
    fs::create_directories(profile_extensions_dir("p1") / "file-ba7816bf8f01");
    auto again = extension_preview_file(*state, "p1", package.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->replaces);
    // The same package for "p2" is not a replacement, since the folder was made under "p1".
    auto other_profile = extension_preview_file(*state, "p2", package.string());
    ASSERT_TRUE(other_profile) << other_profile.error();
    EXPECT_FALSE(other_profile->replaces);
}

TEST_F(ExtensionStagingTest, StoreDownloadAddress)
{
    // The surrounding environment may already define this variable, so it is removed before the
    // default address is checked.
    environment.unset(std::string(CHROME_WEB_STORE_BASE_URL_VARIABLE));
    // The x parameter is one value that contains "id=...&uc". Its "=" and "&" are written as %3D
    // and %26, as they would otherwise split it into separate parameters.
    EXPECT_EQ(chrome_web_store_download_url(STAGING_STORE_ID),
        "https://clients2.google.com/service/update2/crx?response=redirect&prodversion=145.0.0.0"
        "&acceptformat=crx2,crx3&x=id%3Dabcdefghijklmnopabcdefghijklmnop%26uc");
    // The address moves only for tests that say so: the variable alone never sends downloads elsewhere.
    environment.unset("ZOLTA_TEST_HOOKS");
    environment.set(std::string(CHROME_WEB_STORE_BASE_URL_VARIABLE), "http://127.0.0.1:9/");
    EXPECT_TRUE(chrome_web_store_download_url(STAGING_STORE_ID).starts_with("https://clients2.google.com/service/update2/crx?"));
    environment.set("ZOLTA_TEST_HOOKS", "1");
    // The base ends in a slash and the path begins with one, yet a single slash has to remain
    // between them.
    EXPECT_TRUE(chrome_web_store_download_url(STAGING_STORE_ID).starts_with("http://127.0.0.1:9/service/update2/crx?"));

    // The text contains a well-formed id, but on a host that is not the store's, so the link is
    // refused with a message about the link itself.
    auto not_store = extension_preview_store(*state, "p1", "https://example.com/" + std::string(STAGING_STORE_ID));
    ASSERT_FALSE(not_store);
    EXPECT_EQ(not_store.error(), "Link không phải trang extension trên Chrome Web Store.");
}
