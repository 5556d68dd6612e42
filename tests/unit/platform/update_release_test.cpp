/*
 * Checks how release information is read before any download: version texts are parsed and
 * ordered, and a JSON document is reduced to the package for one platform key. A document without
 * a package for that platform is a valid answer, while one with missing or wrongly typed fields is
 * an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/update_release.h"

using namespace zolta::platform;

TEST(UpdateRelease, ComparesVersionsByPrecedence)
{
    struct Case {
        char const* older;
        char const* newer;
    };
    // The prerelease rows pin separate rules: a prerelease ranks below its release, a longer list
    // of identifiers wins when the rest is equal, a number ranks below a word, and 2 comes before
    // 11 by value. The last row also shows that a leading lower-case v is accepted.
    Case const cases[] = {
        { "0.3.15", "0.3.16" },
        { "0.3.15", "0.4.0" },
        { "0.9.9", "1.0.0" },
        { "0.3.9", "0.3.10" }, // numbers, not text
        { "1.0.0-beta", "1.0.0" },
        { "1.0.0-alpha", "1.0.0-alpha.1" },
        { "1.0.0-alpha.1", "1.0.0-alpha.beta" },
        { "1.0.0-beta.2", "1.0.0-beta.11" },
        { "1.0.0-rc.1", "v1.0.0" },
    };
    for (auto const& entry : cases) {
        auto older = parse_semver(entry.older);
        auto newer = parse_semver(entry.newer);
        // Both results are dereferenced below, so a text that fails to parse has to end the test
        // here.
        ASSERT_TRUE(older && newer) << entry.older << " " << entry.newer;
        EXPECT_TRUE(compare_semver(*older, *newer) < 0) << entry.older << " < " << entry.newer;
        // Comparing in both directions catches an ordering that answers "less" whichever way round
        // it is asked.
        EXPECT_TRUE(compare_semver(*newer, *older) > 0) << entry.newer << " > " << entry.older;
    }
    // Build metadata after the plus sign takes no part in precedence.
    EXPECT_TRUE(compare_semver(*parse_semver("1.2.3+build.1"), *parse_semver("1.2.3")) == 0);
    // Refused are a wrong number of parts, leading zeros (in a numeric prerelease identifier too),
    // empty identifiers and a capital V.
    for (auto const* text : { "", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "V1.2.3" })
        EXPECT_FALSE(parse_semver(text).has_value()) << text;
}

TEST(UpdateRelease, ReadsTheDocumentForOnePlatform)
{
    auto key = platform_key("x86_64", PackageKind::Folder);
    EXPECT_EQ(key, "linux-x86_64-folder");
    EXPECT_EQ(platform_key("aarch64", PackageKind::AppImage), "linux-aarch64-appimage");

    // The document lists two packages, and the key picks the folder one. The AppImage entry has no
    // signature, which must not stop the folder package from being read.
    auto release = read_release_document(R"({"version": "0.4.0", "notes": "Mới", "pub_date": "2025-05-01T10:00:00Z",
        "platforms": {"linux-x86_64-folder": {"url": "https://u/p.zip", "signature": "c2ln"},
                      "linux-x86_64-appimage": {"url": "https://u/p.AppImage"}}})",
        key);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "0.4.0");
    EXPECT_EQ(release->notes, "Mới");
    EXPECT_EQ(release->pub_date, "2025-05-01T10:00:00Z");
    ASSERT_TRUE(release->package);
    EXPECT_EQ(release->package->url, "https://u/p.zip");
    EXPECT_EQ(release->package->signature, "c2ln");

    // A null signature is read as empty text and the document still succeeds, whereas a number in
    // its place is refused in the next test.
    auto unsigned_package = read_release_document(
        R"({"version": "0.4.0", "platforms": {"linux-x86_64-appimage": {"url": "https://u/p.AppImage", "signature": null}}})",
        platform_key("x86_64", PackageKind::AppImage));
    ASSERT_TRUE(unsigned_package);
    EXPECT_EQ(unsigned_package->package->signature, "") << "the download refuses it, not the check";

    // Success with an empty package tells the caller that the release has nothing for this
    // platform, as distinct from an unreadable document.
    auto other_platform = read_release_document(R"({"version": "0.4.0", "platforms": {}})", key);
    ASSERT_TRUE(other_platform);
    EXPECT_FALSE(other_platform->package.has_value());
}

TEST(UpdateRelease, RefusesDocumentsItCannotRead)
{
    auto key = platform_key("x86_64", PackageKind::Folder);
    // The last two bodies break only the entry for the requested key, one by leaving out the url
    // and one by a numeric signature. The others fail on the document as a whole, its version, its
    // notes or the type of platforms.
    for (auto const* body : {
             "", "[]", "{}", R"({"version": 4})", R"({"version": "four"})", R"({"version": "1.0.0", "notes": 3})",
             R"({"version": "1.0.0", "platforms": []})",
             R"({"version": "1.0.0", "platforms": {"linux-x86_64-folder": {"signature": "x"}}})",
             R"({"version": "1.0.0", "platforms": {"linux-x86_64-folder": {"url": "u", "signature": 5}}})" }) {
        auto release = read_release_document(body, key);
        ASSERT_FALSE(release.has_value()) << body;
        EXPECT_TRUE(release.error().starts_with(NO_RELEASE_MESSAGE)) << release.error();
    }
}
