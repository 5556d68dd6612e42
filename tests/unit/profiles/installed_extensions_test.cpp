/*
 * Drives the install, enable and remove calls for browser extensions against a real worker state
 * and real folders under a temporary directory. A zip is built and previewed, which unpacks it
 * into a staging folder; the preview is then handed to the install call, which moves the files
 * under the profile and adds a record to it. Checks therefore look at three places that must
 * agree: the returned profile, the settings file and the extension folder. Staging again can
 * expire an earlier preview, so tests that install several extensions finish one install before
 * staging the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/strict_json.h"
#include "profiles/extension_staging.h"
#include "profiles/installed_extensions.h"
#include "support/state_fixture.h"
#include "support/zip_builder.h"

using namespace zolta;
using namespace zolta::profile_extensions;
namespace fs = std::filesystem;

// Every test starts with two profiles, one of the type that accepts extensions and one of a type
// that is refused, so refusals by browser type need no extra setup.
class InstalledExtensionsTest : public StateFixture {
protected:
    void SetUp() override
    {
        // The state must exist before the profiles are added, since the helper writes into it. A
        // fatal failure here also keeps gtest from running the test body on a null pointer.
        state = create_state();
        ASSERT_TRUE(state);
        add_extension_profile("p-cloak", "cloak");
        add_extension_profile("p-ads", "adspower");
    }

    // Puts the entry straight into the in-memory list, without going through profile creation.
    // Both times are set to 1, so a test can prove that a call stamped the profile by checking for
    // a value above 1.
    void add_extension_profile(std::string const& id, std::string const& browser_type)
    {
        ProfileEntry profile;
        profile.id = id;
        profile.name = id;
        profile.profile_dir = (temp / "profiles" / id).string();
        profile.created_at = 1;
        profile.updated_at = 1;
        profile.browser_type = browser_type;
        ASSERT_TRUE(state->profiles().with([&](auto& profiles) { profiles.push_back(profile); }));
    }

    // Runs the first half of an installation and returns the preview that the second half needs.
    // Because it returns a value it cannot use ASSERT; a failed preview is recorded as a test
    // failure and an empty preview goes back to the caller.
    ExtensionPreview stage(std::string const& name, std::string const& profile_id = "p-cloak",
        std::string const& version = "1.0")
    {
        fs::path const package = temp / "picked" / (name + ".zip");
        // The files sit one level down, under "ext/", so an install has to find the folder that
        // holds the manifest instead of moving the unpacked root as it is.
        write_text(package, extension_zip(name, version, R"(["storage"])", "ext/").build());
        auto preview = extension_preview_file(*state, profile_id, package.string());
        EXPECT_TRUE(preview) << preview.error();
        return preview.value_or(ExtensionPreview {});
    }

    // Searches a snapshot of the in-memory list. A missing id fails the test and yields an empty
    // entry, so a later check on that entry cannot pass unnoticed.
    ProfileEntry stored_profile(std::string const& id)
    {
        auto profiles = state->profiles().snapshot();
        for (auto const& profile : profiles.value_or(std::vector<ProfileEntry> {})) {
            if (profile.id == id)
                return profile;
        }
        ADD_FAILURE() << "no profile " << id;
        return {};
    }

    // The profile as the settings file holds it.
    nlohmann::json saved_profile(std::string const& id)
    {
        // Reads the file anew on every call, so the result shows what was written and not what
        // memory holds. An unreadable file or an unknown id gives a JSON null; indexing into that
        // null yields further nulls, so a comparison with a real value fails without throwing.
        auto settings = json::parse_json_strict(read_text(settings_path()));
        if (!settings)
            return nullptr;
        for (auto const& profile : settings->value("profiles", nlohmann::json::array())) {
            if (profile.value("id", "") == id)
                return profile;
        }
        return nullptr;
    }

    // Spells out the expected layout, profile id first and extension key below it, independently
    // of the code under test.
    fs::path extension_folder(std::string const& profile_id, std::string const& key) const
    {
        return app_data_dir() / "profile-extensions" / profile_id / key;
    }

    // Created anew for each test, so broken locks and added profiles do not carry over to the next
    // one.
    std::shared_ptr<WorkerState> state;
};

// The returned preview is altered before the install, and the record must still match the zip:
// name "Dark Reader", the single permission "storage" and no access to all sites. Key and token
// are left alone because they tell the install which staged folder is meant.
TEST_F(InstalledExtensionsTest, InstallMovesTheManifestFolderAndRecordsTheManifest)
{
    ExtensionPreview preview = stage("Dark Reader");
    // What the web UI sends back is not trusted for the record: the staged manifest is read again.
    preview.name = "Renamed by the page";
    preview.permissions = { "everything" };
    preview.all_sites = true;

    auto profile = extension_install(*state, "p-cloak", preview);
    ASSERT_TRUE(profile) << profile.error();
    ASSERT_EQ(profile->extensions.size(), 1u);
    ProfileExtension const& record = profile->extensions.front();
    EXPECT_EQ(record.key, preview.key);
    EXPECT_EQ(record.name, "Dark Reader");
    EXPECT_EQ(record.version, "1.0");
    EXPECT_EQ(record.source, "file");
    EXPECT_EQ(record.store_id, std::nullopt);
    EXPECT_TRUE(record.enabled);
    EXPECT_FALSE(record.all_sites);
    EXPECT_EQ(record.permissions, std::vector<std::string> { "storage" });
    EXPECT_GT(record.added_at, 1u);
    EXPECT_GT(profile->updated_at, 1u);

    // The folder arrives without the package's extra level, and the staging folder is gone.
    EXPECT_TRUE(fs::exists(extension_folder("p-cloak", preview.key) / "manifest.json"));
    EXPECT_TRUE(fs::exists(extension_folder("p-cloak", preview.key) / "background.js"));
    EXPECT_FALSE(fs::exists(app_data_dir() / "profile-extensions" / ".staging" / preview.token));
    EXPECT_EQ(saved_profile("p-cloak")["extensions"][0]["key"], preview.key);

    // The same preview cannot be installed twice.
    auto again = extension_install(*state, "p-cloak", preview);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Bản xem trước đã hết hạn, thêm lại extension nhé.");
}

// Follows one key through a replacement. The list goes from Alpha, Beta to Beta, Alpha 2.0: the
// old record is dropped and the new one appended. The new record starts enabled although the old
// one had been switched off.
TEST_F(InstalledExtensionsTest, ReinstallingAKeyReplacesBothHalvesAndMovesItLast)
{
    ExtensionPreview const first = stage("Alpha");
    ASSERT_TRUE(extension_install(*state, "p-cloak", first));
    ASSERT_TRUE(extension_install(*state, "p-cloak", stage("Beta")));
    ASSERT_TRUE(extension_set_enabled(*state, "p-cloak", first.key, false));
    // A file that neither package contains. It can vanish only if the old folder is replaced as a
    // whole; unpacking over it would leave the file behind.
    write_text(extension_folder("p-cloak", first.key) / "stale.js", "old");

    ExtensionPreview const newer = stage("Alpha", "p-cloak", "2.0");
    // The key stays the same from version 1.0 to 2.0, and that is what lets the second install
    // count as a replacement.
    EXPECT_EQ(newer.key, first.key);
    EXPECT_TRUE(newer.replaces);
    auto profile = extension_install(*state, "p-cloak", newer);
    ASSERT_TRUE(profile) << profile.error();
    ASSERT_EQ(profile->extensions.size(), 2u);
    EXPECT_EQ(profile->extensions[0].name, "Beta");
    EXPECT_EQ(profile->extensions[1].key, first.key);
    EXPECT_EQ(profile->extensions[1].version, "2.0");
    EXPECT_TRUE(profile->extensions[1].enabled);
    EXPECT_FALSE(fs::exists(extension_folder("p-cloak", first.key) / "stale.js"));
}

// The source is the one descriptive field shown here to be taken from the preview. "store" is kept
// and makes the key the store id as well; "Store" with a capital falls back to "file" and leaves
// the store id unset.
TEST_F(InstalledExtensionsTest, StoreSourceIsTakenOnlyAsTheExactWord)
{
    ExtensionPreview store = stage("From Store");
    store.source = "store";
    auto from_store = extension_install(*state, "p-cloak", store);
    ASSERT_TRUE(from_store) << from_store.error();
    EXPECT_EQ(from_store->extensions.back().source, "store");
    EXPECT_EQ(from_store->extensions.back().store_id, std::optional<std::string>(store.key));

    ExtensionPreview other = stage("Other");
    other.source = "Store";
    auto from_file = extension_install(*state, "p-cloak", other);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_file->extensions.back().source, "file");
    EXPECT_EQ(from_file->extensions.back().store_id, std::nullopt);
}

// A refused install must not use up the staged files. The same preview is refused five times, for
// the wrong browser type, an unknown profile and three malformed values, and then installs
// normally.
TEST_F(InstalledExtensionsTest, InstallRefusalsKeepThePreview)
{
    ExtensionPreview const preview = stage("Kept");

    auto not_cloak = extension_install(*state, "p-ads", preview);
    ASSERT_FALSE(not_cloak);
    EXPECT_EQ(not_cloak.error(), "Chrome Extension chỉ dùng được với hồ sơ ZizezUrarodo.");
    auto unknown = extension_install(*state, "p-missing", preview);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Không thấy hồ sơ.");

    // Token and key both become parts of a path, so a value with a separator or an empty token has
    // to be refused before any folder is touched. Each round spoils one of the two and keeps the
    // other valid, so neither check can hide behind the other.
    for (auto [token, key] : { std::pair<std::string, std::string> { "../x", preview.key }, { preview.token, "a/b" }, { "", preview.key } }) {
        ExtensionPreview forged = preview;
        forged.token = token;
        forged.key = key;
        auto refused = extension_install(*state, "p-cloak", forged);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Bản xem trước không hợp lệ.");
    }

    auto installed = extension_install(*state, "p-cloak", preview);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(stored_profile("p-ads").extensions.empty());
}

// Staging for a second profile drops the preview made for the first. The surviving preview was
// staged for p-ads yet installs into p-cloak, so the profile named at staging does not bind the
// later install.
TEST_F(InstalledExtensionsTest, APreviewForAnotherProfileExpiresTheFirst)
{
    ExtensionPreview const for_a = stage("One", "p-cloak");
    ExtensionPreview const for_b = stage("Two", "p-ads");
    auto expired = extension_install(*state, "p-cloak", for_a);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "Bản xem trước đã hết hạn, thêm lại extension nhé.");
    EXPECT_TRUE(extension_install(*state, "p-cloak", for_b));
}

// Switching off changes the flag in memory and in the settings file but leaves the unpacked files,
// which is why switching on again needs no new package.
TEST_F(InstalledExtensionsTest, SetEnabledTouchesOnlyTheRecord)
{
    ExtensionPreview const preview = stage("Toggle");
    ASSERT_TRUE(extension_install(*state, "p-cloak", preview));

    auto off = extension_set_enabled(*state, "p-cloak", preview.key, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->extensions.front().enabled);
    EXPECT_EQ(saved_profile("p-cloak")["extensions"][0]["enabled"], false);
    EXPECT_TRUE(fs::exists(extension_folder("p-cloak", preview.key) / "manifest.json"));
    auto on = extension_set_enabled(*state, "p-cloak", preview.key, true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->extensions.front().enabled);

    // This key is well formed but not held by the profile, so the call gets as far as the lookup
    // and reports a missing extension. Removal treats the same situation as a success.
    auto no_extension = extension_set_enabled(*state, "p-cloak", "file-000000000000", true);
    ASSERT_FALSE(no_extension);
    EXPECT_EQ(no_extension.error(), "Không thấy extension.");
    auto no_profile = extension_set_enabled(*state, "p-missing", preview.key, true);
    ASSERT_FALSE(no_profile);
    EXPECT_EQ(no_profile.error(), "Không thấy hồ sơ.");
}

TEST_F(InstalledExtensionsTest, RemoveDropsTheRecordAndItsFolderOnly)
{
    ExtensionPreview const kept = stage("Kept");
    ASSERT_TRUE(extension_install(*state, "p-cloak", kept));
    ExtensionPreview const removed = stage("Removed");
    ASSERT_TRUE(extension_install(*state, "p-cloak", removed));

    auto profile = extension_remove(*state, "p-cloak", removed.key);
    ASSERT_TRUE(profile) << profile.error();
    ASSERT_EQ(profile->extensions.size(), 1u);
    EXPECT_EQ(profile->extensions.front().key, kept.key);
    EXPECT_FALSE(fs::exists(extension_folder("p-cloak", removed.key)));
    EXPECT_TRUE(fs::exists(extension_folder("p-cloak", kept.key)));
    EXPECT_EQ(saved_profile("p-cloak")["extensions"].size(), 1u);

    // A key the profile does not hold still saves the profile with a new update time.
    ASSERT_TRUE(state->profiles().with([](auto& profiles) { profiles.front().updated_at = 5; }));
    // The update time was just set to 5 on the first profile, which is p-cloak by the order of
    // SetUp. A larger value afterwards, in the reply and in the file, proves that the call stamped
    // and saved the profile although no record left the list.
    auto unknown_key = extension_remove(*state, "p-cloak", "file-ffffffffffff");
    ASSERT_TRUE(unknown_key) << unknown_key.error();
    EXPECT_GT(unknown_key->updated_at, 5u);
    EXPECT_EQ(unknown_key->extensions.size(), 1u);
    EXPECT_GT(saved_profile("p-cloak")["updatedAt"].get<std::uint64_t>(), 5u);

    // Joined to the extensions path, this key would lead out of the profile's folder. It must fail
    // with an error, unlike an unknown key, and the kept extension must still be on disk.
    auto unsafe_key = extension_remove(*state, "p-cloak", "../" + kept.key);
    ASSERT_FALSE(unsafe_key);
    EXPECT_EQ(unsafe_key.error(), "Extension không hợp lệ.");
    EXPECT_TRUE(fs::exists(extension_folder("p-cloak", kept.key)));
}

// Staging comes first, while the lock still works. After the break each of the three calls must
// hand back the lock message as an ordinary error.
TEST_F(InstalledExtensionsTest, ABrokenProfilesLockIsReported)
{
    ExtensionPreview const preview = stage("Locked");
    state->profiles().break_for_testing();
    EXPECT_EQ(extension_install(*state, "p-cloak", preview).error(), "Failed to lock profiles");
    EXPECT_EQ(extension_set_enabled(*state, "p-cloak", preview.key, true).error(), "Failed to lock profiles");
    EXPECT_EQ(extension_remove(*state, "p-cloak", preview.key).error(), "Failed to lock profiles");
}
