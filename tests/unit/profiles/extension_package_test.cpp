/*
 * Covers the steps that turn an extension package into a readable folder. crx_to_zip strips the
 * container header, unzip_into or copy_dir writes the files under limits, find_manifest_root picks
 * the folder holding the manifest, and read_manifest summarises it. The tests build their archives
 * in memory and unpack them into temporary folders. Much of the attention goes to what must not
 * happen: writing outside the destination, following links, or exceeding the limits. Failed calls
 * may leave files already written, so cleaning up falls to the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "profiles/extension_package.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace zolta;
using namespace zolta::profile_extensions;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders and replaces existing content, so a test can rewrite the same
// manifest several times.
void write_package_fixture(fs::path const& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be read gives "<missing>", so a comparison fails with a readable difference
// instead of ending the test.
std::string read_package_fixture(fs::path const& path)
{
    return read_file(path).value_or("<missing>");
}

}

TEST(CrxToZip, ContainerFormats)
{
    std::string const archive = "PK\x03\x04rest";
    // Header, key and signature may be filled or empty; what follows them has to come out
    // unchanged. Each temporary package lives to the end of its statement, so the returned view is
    // compared while the bytes still exist.
    EXPECT_EQ(crx_to_zip(ZipBuilder::crx3(archive)).value_or("<error>"), archive);
    EXPECT_EQ(crx_to_zip(ZipBuilder::crx3(archive, "")).value_or("<error>"), archive);
    EXPECT_EQ(crx_to_zip(ZipBuilder::crx2(archive)).value_or("<error>"), archive);
    EXPECT_EQ(crx_to_zip(ZipBuilder::crx2(archive, "", "")).value_or("<error>"), archive);

    // The archive is a view into the package, not a copy.
    std::string const package = ZipBuilder::crx3(archive);
    // The package needs a name here because the view points into it. The archive is 8 bytes long,
    // so the view has to begin 8 bytes before the end of the package.
    auto view = crx_to_zip(package);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->data(), package.data() + package.size() - archive.size());
}

TEST(CrxToZip, Refusals)
{
    // Magic, version and a zero header length, the numbers little-endian. The lengths are
    // plausible, so the version alone decides the refusal.
    std::string version4 = "Cr24";
    ZipBuilder::append_le32(version4, 4);
    ZipBuilder::append_le32(version4, 0);
    version4 += "PK";

    // The 12 fixed bytes plus 0xFFFFFFFF make 4294967307. In 32 bits that wraps to 11, which would
    // seem to lie inside this 14-byte package, so the sum has to be made in a wider type.
    std::string huge_header = "Cr24";
    ZipBuilder::append_le32(huge_header, 3);
    ZipBuilder::append_le32(huge_header, 0xFFFFFFFFu);
    huge_header += "PK";

    // Version 2 carries two lengths, for key and signature, after 16 fixed bytes. Here 16 + 2 *
    // 0xFFFFFFFF would wrap to 14 in 32 bits, again inside the 18-byte package.
    std::string huge_key = "Cr24";
    ZipBuilder::append_le32(huge_key, 2);
    ZipBuilder::append_le32(huge_key, 0xFFFFFFFFu);
    ZipBuilder::append_le32(huge_key, 0xFFFFFFFFu);
    huge_key += "PK";

    struct Case {
        std::string name;
        std::string package;
        std::string expected;
    };
    // Too short or wrong magic counts as a wrong format, while a recognised container whose
    // lengths run past its end counts as truncated. The 14-byte version 2 case would be long
    // enough for the version 3 header but not for the 16 fixed bytes of version 2.
    std::vector<Case> const cases = {
        { "short", "Cr24\x03", "File .crx không đúng định dạng." },
        { "no magic", "PK\x03\x04 this is a zip archive", "File .crx không đúng định dạng." },
        // Twelve bytes with an empty header leave no archive at all.
        { "empty archive", ZipBuilder::crx3(""), "File .crx bị cắt cụt." },
        { "header beyond the end", huge_header, "File .crx bị cắt cụt." },
        { "key beyond the end", huge_key, "File .crx bị cắt cụt." },
        { "version 2 under 16 bytes", std::string("Cr24\x02\0\0\0\0\0\0\0\0\0", 14), "File .crx bị cắt cụt." },
        { "version 4", version4, "Không hỗ trợ .crx phiên bản 4." },
    };
    for (auto const& test : cases) {
        auto result = crx_to_zip(test.package);
        ASSERT_FALSE(result) << test.name;
        EXPECT_EQ(result.error(), test.expected) << test.name;
    }

    // One byte after an empty header converts, and the ZIP reader then refuses that one byte.
    std::string const one_byte = ZipBuilder::crx3("x", "");
    auto archive = crx_to_zip(one_byte);
    // The converter does not look at what it returns; whether those bytes form an archive is
    // decided by unzip_into.
    ASSERT_TRUE(archive);
    EXPECT_EQ(*archive, "x");
    TempDir destination;
    auto unpacked = unzip_into(*archive, destination / "out");
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().starts_with("Không đọc được gói extension: ")) << unpacked.error();
}

TEST(UnzipInto, UnpacksFilesAndFoldersAndSkipsEscapingNames)
{
    // Names are judged by where they end up, not by whether they contain "..". "a/../inside.txt"
    // stays within the destination and is written, while "a/../../escape2.txt" climbs one level
    // above it and is skipped.
    std::string const archive = ZipBuilder()
                                    .file("manifest.json", "{}")
                                    .folder("icons")
                                    .file("js/deep/app.js", "app")
                                    .file("../escape.txt", "out")
                                    .file("a/../../escape2.txt", "out")
                                    .file("/tmp/absolute.txt", "out")
                                    .file("./dot/./kept.txt", "kept")
                                    .file("a/../inside.txt", "inside")
                                    .build();
    TempDir root;
    // Two levels below the temporary root, so an entry that climbed out by one step would land in
    // "stage", where the test can look for it.
    fs::path const destination = root / "stage" / "token";
    auto unpacked = unzip_into(archive, destination);
    // Escaping entries are passed over without failing the archive, so the caller gets no sign of
    // them.
    ASSERT_TRUE(unpacked) << unpacked.error();

    EXPECT_EQ(read_package_fixture(destination / "manifest.json"), "{}");
    EXPECT_TRUE(fs::is_directory(destination / "icons"));
    EXPECT_EQ(read_package_fixture(destination / "js/deep/app.js"), "app");
    EXPECT_EQ(read_package_fixture(destination / "dot/kept.txt"), "kept");
    EXPECT_EQ(read_package_fixture(destination / "inside.txt"), "inside");
    EXPECT_FALSE(fs::exists(root / "stage" / "escape.txt"));
    EXPECT_FALSE(fs::exists(root / "escape2.txt"));
    EXPECT_FALSE(fs::exists(root / "stage" / "escape2.txt"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.txt"));
    // An absolute name is dropped altogether: it is neither written at its own place nor moved
    // beneath the destination.
    EXPECT_FALSE(fs::exists(destination / "tmp"));
}

TEST(UnzipInto, LinksBecomePlainFilesAndNeverLeadOutside)
{
    TempDir root;
    write_package_fixture(root / "secret.txt", "secret");
    // A link entry in a ZIP archive stores its target path as its content. Written as a plain
    // file, "evil" therefore holds that path as text. The order matters: "dir-link" comes before
    // the entry that tries to pass through it.
    std::string const archive = ZipBuilder()
                                    .link("evil", (root / "secret.txt").string())
                                    .link("dir-link", root.path().string())
                                    .file("dir-link/planted.txt", "planted")
                                    .build();
    fs::path const destination = root / "out";
    auto unpacked = unzip_into(archive, destination);
    // "dir-link" was written as a plain file, so the entry beneath it has no folder to go to.
    ASSERT_FALSE(unpacked);
    EXPECT_FALSE(unpacked.error().empty());

    // is_symlink is also false for a file that does not exist, so the next line, which reads the
    // content, is what proves the entry was written. It also shows that entries unpacked before
    // the failure stay in place.
    EXPECT_FALSE(fs::is_symlink(destination / "evil"));
    EXPECT_EQ(read_package_fixture(destination / "evil"), (root / "secret.txt").string());
    EXPECT_FALSE(fs::is_symlink(destination / "dir-link"));
    EXPECT_FALSE(fs::exists(root / "planted.txt"));
    EXPECT_EQ(read_package_fixture(root / "secret.txt"), "secret");
}

TEST(UnzipInto, AFileIsReplacedButAnExistingLinkIsNeverFollowed)
{
    TempDir root;
    write_package_fixture(root / "target.txt", "untouched");
    fs::path const destination = root / "out";
    fs::create_directories(destination);
    write_package_fixture(destination / "plain.txt", "old");
    // This link is on disk before unpacking starts, unlike the links inside an archive. Opening it
    // for writing in the ordinary way would overwrite target.txt outside the destination.
    fs::create_symlink(root / "target.txt", destination / "linked.txt");

    // plain.txt comes first, so it has already been replaced when linked.txt makes the call fail.
    std::string const archive = ZipBuilder().file("plain.txt", "new").file("linked.txt", "overwrite").build();
    auto unpacked = unzip_into(archive, destination);
    EXPECT_FALSE(unpacked);
    EXPECT_EQ(read_package_fixture(destination / "plain.txt"), "new");
    EXPECT_EQ(read_package_fixture(root / "target.txt"), "untouched");
}

TEST(UnzipInto, EntryCountLimit)
{
    ZipBuilder three;
    for (int index = 0; index < 3; ++index)
        three.file("f" + std::to_string(index), "x");
    TempDir root;
    // The limit is inclusive: three entries pass with max_entries set to 3.
    EXPECT_TRUE(unzip_into(three.build(), root / "three", UnpackLimits { .max_entries = 3 }));
    EXPECT_TRUE(fs::exists(root / "three" / "f2"));

    // The builder keeps its entries after build, so adding one more and building again gives an
    // archive of four.
    three.file("f3", "x");
    auto refused = unzip_into(three.build(), root / "four", UnpackLimits { .max_entries = 3 });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Gói extension có quá nhiều tệp.");
    // The count is checked before the destination folder is created, so a refused archive leaves
    // nothing to clean up.
    EXPECT_FALSE(fs::exists(root / "four"));

    // The application's own limit: 10,001 entries are refused before anything is written.
    auto too_many = unzip_into(ZipBuilder::empty_entries(MAX_ZIP_ENTRIES + 1), root / "many");
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "Gói extension có quá nhiều tệp.");
    EXPECT_FALSE(fs::exists(root / "many"));

    // The hand-made archive is one the reader takes: below the limit it unpacks.
    ASSERT_TRUE(unzip_into(ZipBuilder::empty_entries(3), root / "hand-made"));
    EXPECT_TRUE(fs::exists(root / "hand-made" / "e2"));
}

TEST(UnzipInto, UnpackedBytesLimit)
{
    // The byte limit is inclusive and applies to the sum over the entries: 5 + 5 = 10 passes.
    UnpackLimits const limits { .max_entries = MAX_ZIP_ENTRIES, .max_bytes = 10 };
    TempDir root;
    auto exact = unzip_into(ZipBuilder().file("a", "12345").file("b", "67890").build(), root / "exact", limits);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(read_package_fixture(root / "exact" / "b"), "67890");

    // After "a" the total is 5, and "b" would bring it to 11, over the limit of 10. "a" stays on
    // disk, "b" leaves no partial file, and "c" is not reached although it is small.
    auto over = unzip_into(ZipBuilder().file("a", "12345").file("b", "678901").file("c", "x").build(), root / "over", limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Gói extension quá lớn sau khi giải nén.");
    EXPECT_EQ(read_package_fixture(root / "over" / "a"), "12345");
    EXPECT_FALSE(fs::exists(root / "over" / "b"));
    EXPECT_FALSE(fs::exists(root / "over" / "c"));
}

TEST(UnzipInto, UnreadableArchives)
{
    TempDir root;
    auto not_zip = unzip_into("PK but not really an archive", root / "a");
    ASSERT_FALSE(not_zip);
    EXPECT_TRUE(not_zip.error().starts_with("Không đọc được gói extension: ")) << not_zip.error();

    // A stored entry whose bytes were changed after the archive was made fails its checksum.
    std::string archive = ZipBuilder().stored().file("data.txt", std::string(64, 'A')).build();
    auto const at = archive.find(std::string(64, 'A'));
    ASSERT_NE(at, std::string::npos);
    archive[at] = 'B';
    auto corrupt = unzip_into(archive, root / "b");
    ASSERT_FALSE(corrupt);
    // An archive that cannot be opened and an entry that proves damaged while being read have
    // different messages; the case above shows the first.
    EXPECT_TRUE(corrupt.error().starts_with("Gói extension hỏng: ")) << corrupt.error();
}

TEST(CopyDir, CopiesTreesWithoutLinksOrSpecialFiles)
{
    TempDir root;
    fs::path const source = root / "src";
    write_package_fixture(source / "manifest.json", "{}");
    write_package_fixture(source / "js" / "app.js", "app");
    write_package_fixture(root / "big.bin", std::string(4096, 'x'));
    // The link leads to 4096 bytes while the limit below is 10, so following it would fail the
    // copy. The directory link after it leads to the parent of the source, and following that
    // would recurse without end.
    fs::create_symlink(root / "big.bin", source / "big-link");
    fs::create_directory_symlink(root.path(), source / "loop");
    // Opening a pipe for reading waits until someone writes to it, so the copy has to check an
    // entry's type before opening it.
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);

    std::uint64_t total = 0;
    // max_entries is 1, yet two files and a folder are copied: the entry limit belongs to
    // archives, and copy_dir applies the byte limit. The total of 5 is the 2 bytes of "{}" plus
    // the 3 of "app".
    auto copied = copy_dir(source, root / "dst", total, UnpackLimits { .max_entries = 1, .max_bytes = 10 });
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(read_package_fixture(root / "dst" / "manifest.json"), "{}");
    EXPECT_EQ(read_package_fixture(root / "dst" / "js" / "app.js"), "app");
    // symlink_status looks at the link itself; plain exists would follow it and miss a copied link
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dst" / "big-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dst" / "loop")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dst" / "pipe")));
}

TEST(CopyDir, SizeLimitCountsEveryLevel)
{
    TempDir root;
    write_package_fixture(root / "src" / "a.txt", "123456");
    write_package_fixture(root / "src" / "sub" / "b.txt", "12345");
    // The caller owns the running total and it is carried through the subfolders. Each file alone
    // fits into 10 bytes, but 6 + 5 = 11 does not, so a total restarted per folder would let this
    // tree through.
    std::uint64_t total = 0;
    auto copied = copy_dir(root / "src", root / "dst", total, UnpackLimits { .max_entries = 1, .max_bytes = 10 });
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Thư mục extension quá lớn.");

    // A fresh counter, because the first one already holds bytes from the previous copy.
    std::uint64_t missing_total = 0;
    auto missing = copy_dir(root / "nothing-here", root / "dst2", missing_total);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

TEST(FindManifestRoot, TopLevelOrTheOnlySubfolder)
{
    TempDir root;
    write_package_fixture(root / "top" / "manifest.json", "{}");
    write_package_fixture(root / "top" / "inner" / "manifest.json", "{}");
    // A manifest at the top wins, and subfolders are then of no interest, even if they hold one
    // too.
    EXPECT_EQ(find_manifest_root(root / "top"), root / "top");

    write_package_fixture(root / "mac" / "ext" / "manifest.json", "{}");
    write_package_fixture(root / "mac" / "__MACOSX" / "ext" / "._manifest.json", "x");
    write_package_fixture(root / "mac" / "readme.txt", "x");
    // Neither the loose readme.txt nor the __MACOSX folder, which has no file named exactly
    // manifest.json, makes the choice of "ext" ambiguous.
    EXPECT_EQ(find_manifest_root(root / "mac"), root / "mac" / "ext");

    write_package_fixture(root / "two" / "a" / "manifest.json", "{}");
    write_package_fixture(root / "two" / "b" / "manifest.json", "{}");
    // With two candidate subfolders nothing is chosen, so the result does not depend on the order
    // in which the folders are listed.
    EXPECT_EQ(find_manifest_root(root / "two"), std::nullopt);

    write_package_fixture(root / "deep" / "a" / "b" / "manifest.json", "{}");
    // The search goes one level down and no further.
    EXPECT_EQ(find_manifest_root(root / "deep"), std::nullopt);

    fs::create_directories(root / "folder-named-manifest" / "manifest.json");
    // A folder called manifest.json does not count; it has to be a file. A root that does not
    // exist gives nullopt as well, not an exception.
    EXPECT_EQ(find_manifest_root(root / "folder-named-manifest"), std::nullopt);
    EXPECT_EQ(find_manifest_root(root / "absent"), std::nullopt);
}

class ReadManifestTest : public ::testing::Test {
protected:
    // Rewrites manifest.json and leaves the rest of the folder alone, so _locales files written
    // earlier in a test remain in effect for later calls. A failed read is reported, and an empty
    // summary lets the remaining checks run.
    ExtensionManifestSummary read(std::string_view manifest)
    {
        write_package_fixture(folder / "manifest.json", manifest);
        auto summary = read_manifest(folder);
        EXPECT_TRUE(summary) << summary.error();
        return summary.value_or(ExtensionManifestSummary {});
    }

    // Has to be declared before folder, whose initial value is built from it.
    TempDir root;
    fs::path folder = root / "ext";
};

TEST_F(ReadManifestTest, NamesAndVersions)
{
    EXPECT_EQ(read(R"({"name": "  Dark Reader ", "version": "4.9.1"})"),
        (ExtensionManifestSummary { .name = "Dark Reader", .version = "4.9.1", .permissions = {}, .all_sites = false }));
    // Byte order marks at the start are removed, even when there are two; the JSON parser would
    // otherwise meet them as stray bytes.
    EXPECT_EQ(read("\xEF\xBB\xBF\xEF\xBB\xBF{\"name\": \"Two marks\"}").name, "Two marks");
    // A name of blanks is trimmed to an empty text and stays empty. The fallback "Extension" is
    // for a name that is absent or not a text, as in the next lines.
    EXPECT_EQ(read(R"({"name": "   "})").name, "");
    EXPECT_EQ(read(R"({"version": 5})"), (ExtensionManifestSummary { .name = "Extension", .version = "", .permissions = {}, .all_sites = false }));
    // The version is kept exactly as written, blanks included, unlike the name.
    EXPECT_EQ(read(R"({"name": 7, "version": " 1 "})").version, " 1 ");
    // Valid JSON that is not an object gives the default values rather than an error.
    EXPECT_EQ(read("[1, 2]").name, "Extension");
    // There is no key between the two markers, so this is taken as an ordinary name. In the next
    // line there is a key but no messages file, and the placeholder itself is returned.
    EXPECT_EQ(read(R"({"name": "__MSG__"})").name, "__MSG__");
    EXPECT_EQ(read(R"({"name": "__MSG_appName__"})").name, "__MSG_appName__");
}

TEST_F(ReadManifestTest, LocalisedNames)
{
    // Message keys are compared without regard to case, and the first match in file order wins:
    // APPNAME answers for appName before the later appname. The message is trimmed like a plain
    // name.
    write_package_fixture(folder / "_locales" / "fr" / "messages.json",
        R"({"APPNAME": {"message": "  Bonjour  "}, "appname": {"message": "later key"}})");
    write_package_fixture(folder / "_locales" / "en" / "messages.json", R"({"appName": {"message": "English"}})");
    EXPECT_EQ(read(R"({"name": "__MSG_appName__", "default_locale": "fr"})").name, "Bonjour");
    // Without a default locale "en" answers; a locale without the key hands over to the next.
    EXPECT_EQ(read(R"({"name": "__MSG_appName__"})").name, "English");
    EXPECT_EQ(read(R"({"name": "__MSG_other__", "default_locale": "fr"})").name, "__MSG_other__");

    // A broken or empty messages file, or a message that is not a text, hands over to the next candidate.
    write_package_fixture(folder / "_locales" / "de" / "messages.json", "{broken");
    // The candidates are tried in order: the default locale, then "en", then "en_US". Here "de"
    // cannot be parsed, so "en" answers; two steps later "en" holds a number, and "en_US" takes
    // over.
    EXPECT_EQ(read(R"({"name": "__MSG_appName__", "default_locale": "de"})").name, "English");
    write_package_fixture(folder / "_locales" / "en" / "messages.json", R"({"appName": {"message": 5}})");
    write_package_fixture(folder / "_locales" / "en_US" / "messages.json", R"({"appName": {"message": "US"}})");
    EXPECT_EQ(read(R"({"name": "__MSG_appName__", "default_locale": "de"})").name, "US");

    // The default locale names a folder inside _locales and nothing outside it.
    write_package_fixture(root / "messages.json", R"({"appName": {"message": "outside"}})");
    // From ext/_locales, "../.." leads to the temporary root, where the file above is waiting. The
    // answer "US" shows that it was not read and that the other candidates were still tried.
    EXPECT_EQ(read(R"({"name": "__MSG_appName__", "default_locale": "../.."})").name, "US");
}

TEST_F(ReadManifestTest, PermissionsAndAllSites)
{
    // Permissions and optional permissions are merged, sorted and freed of duplicates. Site
    // patterns are left out of the list, and "<all_urls>" sets all_sites instead. Entries of the
    // wrong type, such as 5 or a text where a list belongs, are ignored without failing the
    // manifest.
    auto summary = read(R"({"permissions": ["tabs", "storage", "tabs", "https://example.com/*", "<all_urls>", 5],
        "host_permissions": "not a list", "optional_permissions": ["alarms"]})");
    EXPECT_EQ(summary.permissions, (std::vector<std::string> { "alarms", "storage", "tabs" }));
    EXPECT_TRUE(summary.all_sites);

    // The match patterns of content scripts count towards all_sites as well, and an item that is
    // not an object is skipped.
    auto scripts = read(R"({"content_scripts": [{"matches": ["*://*/*"]}, "junk"], "permissions": ["storage"]})");
    EXPECT_EQ(scripts.permissions, std::vector<std::string> { "storage" });
    EXPECT_TRUE(scripts.all_sites);

    auto one_site = read(R"({"host_permissions": ["https://example.com/*", "*://*/"], "permissions": []})");
    EXPECT_TRUE(one_site.permissions.empty());
    EXPECT_TRUE(one_site.all_sites);

    // Patterns are compared exactly. With a trailing blank "<all_urls> " is neither the special
    // pattern nor a site address, so it is listed like any permission name and does not set
    // all_sites.
    auto narrow = read(R"({"host_permissions": ["https://example.com/*"], "permissions": ["<all_urls> "]})");
    EXPECT_EQ(narrow.permissions, std::vector<std::string> { "<all_urls> " });
    EXPECT_FALSE(narrow.all_sites);
}

TEST_F(ReadManifestTest, Failures)
{
    // The fixture has not written anything yet, so not even the folder exists.
    auto missing = read_manifest(folder);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Không thấy manifest.json — đây không phải extension Chrome.");

    // The byte 0xFF cannot occur in UTF-8. Such a file gets the same message as a missing one,
    // while text that decodes but does not parse has its own prefix.
    write_package_fixture(folder / "manifest.json", "{\"name\": \"\xFF\"}");
    auto not_utf8 = read_manifest(folder);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(), "Không thấy manifest.json — đây không phải extension Chrome.");

    write_package_fixture(folder / "manifest.json", "{\"name\": ");
    auto broken = read_manifest(folder);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("manifest.json lỗi: ")) << broken.error();
}
