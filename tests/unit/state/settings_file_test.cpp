/*
 * Follows the settings file from first start to save. load_config_with_legacy_fallback reads the
 * current file first, and an error there ends the load. Only when the result counts as empty does
 * it walk the legacy candidates in order, take the first one that parses and is not empty, and
 * write it to the current path. Each test lays out its files below the fixture's data root, then
 * checks both the returned settings and what is on disk.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/settings_file.h"
#include "support/passing_failures.h"
#include "support/state_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

class SettingsFileTest : public StateFixture {
protected:
    fs::path config_path() const { return settings_path(); }
};

TEST_F(SettingsFileTest, MissingFileGivesFirstStartDefaults)
{
    // A missing file and an empty object have different defaults. Without a file, auto start and
    // telemetry are off; with "{}" the keys are merely missing and both read as true. Changing one
    // set of defaults must not change the other.
    auto config = helpers::read_config(config_path());
    ASSERT_TRUE(config) << config.error();
    EXPECT_FALSE(config->auto_start_enabled);
    EXPECT_FALSE(config->telemetry_enabled);
    EXPECT_TRUE(config->sensitive_page_guard.enabled);
    EXPECT_TRUE(config->sensitive_page_guard.exceptions.empty());
    EXPECT_TRUE(helpers::is_empty_config(*config));
}

TEST_F(SettingsFileTest, NoFileAndNoLegacyFileWritesNothing)
{
    // The folder exists before the load, so the missing file at the end means that nothing was
    // saved, not that a save had nowhere to go.
    fs::create_directories(app_data_dir());
    auto config = helpers::load_config_with_legacy_fallback(app_data_dir(), config_path());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, helpers::default_config());
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SettingsFileTest, EmptyObjectGivesMissingKeyDefaultsAndSearchesLegacyFiles)
{
    write_text(config_path(), "{}");
    auto read = helpers::read_config(config_path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->auto_start_enabled);
    EXPECT_TRUE(read->telemetry_enabled);
    EXPECT_TRUE(read->sensitive_page_guard.enabled);
    EXPECT_FALSE(read->headless_mode);
    EXPECT_FALSE(read->api_enabled);
    // Empty does not mean equal to default_config(): these settings have auto start on, the
    // first-start ones have it off, and both count as empty.
    EXPECT_TRUE(helpers::is_empty_config(*read));

    // Being empty, it lets a legacy file in the older sibling folder take over.
    write_text(data_root() / "com.Quorvex.app" / "quorvex-settings.json", R"({"headless_mode": true})");
    auto loaded = helpers::load_config_with_legacy_fallback(app_data_dir(), config_path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->headless_mode);
    // Reading the current path again shows that the legacy value was saved there and not merely
    // returned.
    auto rewritten = helpers::read_config(config_path());
    ASSERT_TRUE(rewritten) << rewritten.error();
    EXPECT_TRUE(rewritten->headless_mode);
}

TEST_F(SettingsFileTest, SettingsThatAreNotEmptyStopTheLegacySearch)
{
    // One setting that differs is enough to make the file count as not empty. The legacy file
    // below has other values, so a merge of the two would show up as a public_url.
    write_text(config_path(), R"({"headless_mode": true})");
    write_text(app_data_dir() / "drenik-settings.json", R"({"public_url": "https://legacy.example", "profile_dir": "/x"})");
    auto loaded = helpers::load_config_with_legacy_fallback(app_data_dir(), config_path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->headless_mode);
    EXPECT_FALSE(loaded->public_url);
    // The text is still the short original. A save would have written every key, so this also
    // shows that loading alone does not rewrite the file.
    EXPECT_EQ(read_text(config_path()), R"({"headless_mode": true})");
}

TEST_F(SettingsFileTest, LegacyDrenikFileIsMigratedPrettyAndPrivateAndKept)
{
    // The last key is unknown to the reader. It must not make the file unreadable, or the user's
    // profiles would be lost in the migration; it is left out of the text written later.
    std::string legacy_text = R"({
        "profiles": [{"id": "p1", "name": "One", "profileDir": "/profiles/one", "createdAt": 5}],
        "active_profile_id": "p1",
        "some_key_of_an_old_version": 1
    })";
    fs::path legacy = app_data_dir() / "drenik-settings.json";
    write_text(legacy, legacy_text);

    auto loaded = helpers::load_config_with_legacy_fallback(app_data_dir(), config_path());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->profiles.size(), 1u);
    EXPECT_EQ(loaded->profiles[0].id, "p1");
    EXPECT_EQ(loaded->active_profile_id, "p1");

    std::string written = read_text(config_path());
    EXPECT_EQ(written, helpers::serialize_config(*loaded));
    // Pins the layout: two blanks of indent, record order instead of alphabetical order, and null
    // for folders that are not set.
    EXPECT_TRUE(written.starts_with("{\n  \"profile_dir\": null,\n  \"output_dir\": null,\n  \"profiles\": [\n"));
    EXPECT_NE(written.find("\n  \"proxies\": [],\n"), std::string::npos);
    EXPECT_EQ(written.find("some_key_of_an_old_version"), std::string::npos);
    EXPECT_FALSE(written.ends_with("\n"));
    EXPECT_EQ(mode_of(config_path()), 0600u);
    // Migration copies and never moves: the legacy file keeps its exact text.
    EXPECT_EQ(read_text(legacy), legacy_text);
}

TEST_F(SettingsFileTest, BrokenOrEmptyLegacyCandidatesAreSkipped)
{
    // The files are written in search order. The first is not JSON, the second is empty and the
    // third has a string where a boolean belongs, so each is passed over. The fourth is the first
    // usable one and ends the search, which is why "/too-late" must not appear.
    write_text(app_data_dir() / "Quorvex-settings.json", "{ not json");
    write_text(app_data_dir() / "drenik-settings.json", "{}");
    write_text(data_root() / "com.drenik.app" / "drenik-settings.json", R"({"headless_mode": "yes"})");
    write_text(data_root() / "com.drenik.app" / "Quorvex-settings.json", R"({"profile_dir": "/chosen"})");
    write_text(data_root() / "com.drenik.app" / "quorvex-settings.json", R"({"profile_dir": "/too-late"})");

    auto loaded = helpers::load_config_with_legacy_fallback(app_data_dir(), config_path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->profile_dir, "/chosen");
}

TEST_F(SettingsFileTest, CandidatesFollowTheDocumentedOrder)
{
    fs::path parent = data_root();
    // The order decides which file wins when several are usable. The application's own folder is
    // searched first, with the Quorvex name ahead of the drenik one; in the sibling folders the
    // drenik name leads. Some names differ only in the case of one letter, which makes them
    // separate files on a case-sensitive file system.
    std::vector<fs::path> expected { app_data_dir() / "Quorvex-settings.json",
        app_data_dir() / "drenik-settings.json",
        parent / "com.drenik.app" / "drenik-settings.json",
        parent / "com.drenik.app" / "Quorvex-settings.json",
        parent / "com.drenik.app" / "quorvex-settings.json",
        parent / "com.Quorvex.app" / "drenik-settings.json",
        parent / "com.Quorvex.app" / "Quorvex-settings.json",
        parent / "com.Quorvex.app" / "quorvex-settings.json" };
    EXPECT_EQ(helpers::legacy_config_candidates(app_data_dir()), expected);
}

TEST_F(SettingsFileTest, UnreadableSettingsFileRefusesStartWithTheReaderText)
{
    struct Case {
        char const* text;
        char const* expected_fragment;
    };
    // Null is refused for booleans, lists and nested records, though optional values accept it.
    // The last text is a complete object followed by a stray character, so the reader must look
    // past the closing brace.
    Case const cases[] = {
        { R"({"headless_mode": true, "headless_mode": false})", "duplicate field `headless_mode`" },
        { R"({"sentry_enabled": null})", "invalid type: null, expected a boolean" },
        { R"({"profiles": null})", "invalid type: null, expected a sequence" },
        { R"({"sensitive_page_guard": null})", "expected struct SensitivePageGuard" },
        { "5", "expected struct PersistedConfig" },
        { "null", "expected struct PersistedConfig" },
        { R"({"api_enabled": true} x)", "line 1, column" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        write_text(config_path(), test.text);
        auto loaded = helpers::load_config_with_legacy_fallback(app_data_dir(), config_path());
        // The same kind of damage in a legacy candidate is skipped. In the current file it has to
        // stop the load, because going on with defaults or legacy values would hide the user's
        // settings.
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with("Failed to parse settings file \"" + config_path().string() + "\": "))
            << loaded.error();
        EXPECT_NE(loaded.error().find(test.expected_fragment), std::string::npos) << loaded.error();
    }
}

TEST_F(SettingsFileTest, OnlyAMissingFileIsAFirstStart)
{
    // What stands at the path but cannot be read is no first start: the first save would write the defaults over
    // the user's settings.
    fs::create_directories(app_data_dir());
    // Opening a link to itself fails with ELOOP and not with "no such file". A check that only
    // asks whether the path exists could mistake the two.
    fs::create_symlink(config_path(), config_path());
    auto looping = helpers::read_config(config_path());
    ASSERT_FALSE(looping) << "a link to itself read as a first start";
    EXPECT_TRUE(looping.error().starts_with("Failed to read settings file \"" + config_path().string() + "\": "))
        << looping.error();
    fs::remove(config_path());

    write_text(config_path(), R"({"headless_mode": true})");
    // Declared outside the block so that the result outlives the full table, which must be gone
    // before the assertions run. Error 24 is EMFILE on Linux: the process has too many open files.
    zolta::Result<PersistedConfig> loaded;
    {
        FullFileTable table;
        loaded = helpers::load_config_with_legacy_fallback(app_data_dir(), config_path());
    }
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("(os error 24)"), std::string::npos) << loaded.error();
}

TEST_F(SettingsFileTest, NullOptionalValuesReadAsAbsent)
{
    write_text(config_path(), R"({"policy_consent_accepted_at": null, "api_key": null, "headless_mode": true})");
    auto config = helpers::read_config(config_path());
    ASSERT_TRUE(config) << config.error();
    EXPECT_FALSE(config->policy_consent_accepted_at);
    EXPECT_FALSE(config->api_key);
}

TEST_F(SettingsFileTest, WriteReplacesThePrivateFileWithoutLeavingTemporaries)
{
    fs::create_directories(app_data_dir());
    write_text(config_path(), "old");
    // The old file starts out readable by everyone, so 0600 afterwards shows that the mode is not
    // taken over from the file being replaced.
    fs::permissions(config_path(), fs::perms(0644));
    ASSERT_TRUE(helpers::write_private_file_atomic(config_path(), "new"));
    EXPECT_EQ(read_text(config_path()), "new");
    EXPECT_EQ(mode_of(config_path()), 0600u);
    // Counts everything in the folder. A temporary left beside the target would make it two.
    int entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(app_data_dir()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFileTest, WriteFailureLeavesTargetUnchanged)
{
    fs::create_directories(app_data_dir());
    write_text(config_path(), "old");
    // A folder in place of the file cannot be replaced by a rename of a file.
    fs::path target = app_data_dir() / "blocked";
    fs::create_directories(target / "inside");
    auto saved = helpers::save_config(target, helpers::default_config());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to save settings file \"" + target.string() + "\": "))
        << saved.error();
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// The text of a save is kept for the next one only while it is of ordinary size: a queue whose tasks keep large
// results would otherwise keep its whole settings text resident between saves, for the life of the process.
TEST_F(SettingsFileTest, ASaveKeepsTheRoomOfItsTextOnlyForSettingsOfOrdinarySize)
{
    struct Case {
        char const* name;
        std::size_t result_bytes;
        bool room_kept;
    };
    for (auto const& [name, result_bytes, room_kept] : {
             // The limit applies to the whole text. A result of 1024 bytes leaves it small, while
             // one of the limit plus one byte exceeds it alone, whatever the other settings add.
             Case { "ordinary settings", 1024, true },
             Case { "a queue task with a large result", helpers::KEPT_SETTINGS_TEXT_BYTES + 1, false },
         }) {
        SCOPED_TRACE(name);
        auto config = helpers::default_config();
        QueueTaskRecord task;
        task.id = "qt-large";
        task.status = "completed";
        task.result = nlohmann::json { { "response", std::string(result_bytes, 'x') } };
        config.queue_tasks.push_back(std::move(task));
        fs::create_directories(app_data_dir());
        std::string buffer;
        ASSERT_TRUE(helpers::save_config(config_path(), config, buffer));
        // A capacity no smaller than the file shows that the next save can reuse the room. For the
        // large text the capacity must have dropped to the limit or below, which clearing the
        // string alone does not promise.
        if (room_kept)
            EXPECT_GE(buffer.capacity(), fs::file_size(config_path()));
        else
            EXPECT_LE(buffer.capacity(), helpers::KEPT_SETTINGS_TEXT_BYTES);
        // What is given back is the room, never what the file holds.
        auto written = helpers::read_config(config_path());
        ASSERT_TRUE(written) << written.error();
        ASSERT_EQ(written->queue_tasks.size(), 1u);
        EXPECT_EQ(written->queue_tasks[0].result, config.queue_tasks[0].result);
    }
}

TEST_F(SettingsFileTest, SerialisedConfigReadsBackEqual)
{
    // The values are chosen to differ from the defaults where a loss would go unnoticed: a
    // negative time stamp, a guard that is switched off, and an exception without a flow id, which
    // has to survive as null.
    PersistedConfig config;
    config.profile_dir = "/p";
    config.headless_mode = true;
    config.policy_consent_accepted_at = -5;
    config.allowed_folders = { "/a", "/b" };
    config.sensitive_page_guard.enabled = false;
    config.sensitive_page_guard.exceptions.push_back({ .flow_id = std::nullopt, .host = "example.com", .path_prefix = "/x" });
    auto back = json::parse_record<PersistedConfig>(helpers::serialize_config(config));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
    // Every key is always written, absent values as null.
    auto parsed = nlohmann::json::parse(helpers::serialize_config(helpers::default_config()));
    // The count changes with each key added to or removed from the record, so it has to be updated
    // together with the record.
    EXPECT_EQ(parsed.size(), 25u);
    EXPECT_TRUE(parsed.at("cached_sentry_dsn").is_null());
}

}
