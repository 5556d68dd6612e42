/*
 * Covers starting the program at login, from quoting a path for the Exec line, through the desktop
 * entry and its file, up to the stored setting that drives it. The entry tests work on a real file
 * below a temporary HOME; the setting tests use such an entry or a scripted item that counts calls
 * and can refuse. Together they fix the order of a change: the value in memory first, then the
 * login item, then the settings file, so a failure midway leaves the earlier steps done.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/login_item.h"
#include "support/state_fixture.h"

using namespace zolta;
using namespace zolta::shell;

namespace {

TEST(QuoteExecArgument, QuotesAndEscapesForTheExecLine)
{
    // Escaping happens on two levels, for the quoted argument and for the entry's string value. A
    // quote in the path gets a backslash, which is then doubled, so two stand before it; a single
    // backslash ends as four. A percent sign is doubled because a lone one would start a field
    // code.
    std::pair<char const*, char const*> const cases[] = {
        { "/usr/bin/quorvex-app", R"("/usr/bin/quorvex-app")" },
        { "/opt/My Apps/zolta", R"("/opt/My Apps/zolta")" },
        { R"(/a"b)", R"("/a\\"b")" },
        { "/a`b", R"("/a\\`b")" },
        { "/a$HOME", R"("/a\\$HOME")" },
        { R"(/a\b)", R"("/a\\\\b")" },
        { "/100%/x", R"("/100%%/x")" },
        { "/opt/Zolta ứng dụng", R"("/opt/Zolta ứng dụng")" },
    };
    for (auto const& [argument, quoted] : cases)
        EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
}

TEST(AutostartEntryText, StartsTheProgramWithoutArguments)
{
    // The space in the path needs no escape, since the whole argument is quoted.
    auto text = autostart_entry_text("/opt/zolta app/quorvex-app");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Zolta\n"
        "Exec=\"/opt/zolta app/quorvex-app\"\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntryText, RefusesPathsAnEntryCannotCarry)
{
    // A line break would end the Exec line and begin another key, and an entry file has to be
    // UTF-8.
    EXPECT_FALSE(autostart_entry_text("/opt/a\nExec=/bin/evil"));
    EXPECT_FALSE(autostart_entry_text("/opt/\xff\xfe/app"));
}

class AutostartEntryTest : public ::testing::Test {
protected:
    AutostartEntryTest()
    {
        environment.set("HOME", (temp / "home").string());
        environment.unset("XDG_CONFIG_HOME");
    }

    std::filesystem::path entry_path() const
    {
        return temp / "home" / ".config" / "autostart" / "com.quorvex.app.desktop";
    }

    static void write_text(std::filesystem::path const& path, std::string_view text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // A file that cannot be read gives empty text, so a check on its content simply fails.
    static std::string read_text(std::filesystem::path const& path) { return zolta::read_file(path).value_or(""); }

    TempDir temp;
    ScopedEnvironment environment;
};

TEST_F(AutostartEntryTest, LivesInTheUsersAutostartFolder)
{
    EXPECT_EQ(autostart_entry_path().value(), entry_path());
    environment.set("XDG_CONFIG_HOME", (temp / "config").string());
    EXPECT_EQ(autostart_entry_path().value(), temp / "config" / "autostart" / "com.quorvex.app.desktop");
    // A relative folder is no folder at all to the desktop.
    environment.set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(autostart_entry_path().value(), entry_path());
    // With neither variable set there is nothing to derive a folder from, so asking for the path
    // is itself an error.
    environment.unset("HOME");
    environment.unset("XDG_CONFIG_HOME");
    EXPECT_FALSE(autostart_entry_path());
}

TEST_F(AutostartEntryTest, EnableWritesTheEntryAndDisableRemovesIt)
{
    AutostartEntry entry(entry_path(), "/opt/zolta/quorvex-app");
    EXPECT_EQ(entry.is_enabled().value(), false);
    ASSERT_TRUE(entry.enable());
    EXPECT_EQ(entry.is_enabled().value(), true);
    EXPECT_NE(read_text(entry_path()).find("Exec=\"/opt/zolta/quorvex-app\"\n"), std::string::npos);
    ASSERT_TRUE(entry.disable());
    EXPECT_FALSE(std::filesystem::exists(entry_path()));
    EXPECT_EQ(entry.is_enabled().value(), false);
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(entry.disable());
}

TEST_F(AutostartEntryTest, AnEntryThatSwitchesItselfOffIsNotEnabled)
{
    AutostartEntry entry(entry_path(), "/opt/zolta/quorvex-app");
    // Either Hidden=true or X-GNOME-Autostart-enabled=false turns an existing entry off, also with
    // CRLF line ends and blanks around the equals sign. Only keys of the [Desktop Entry] group
    // count: in the last row Hidden=true belongs to an action group, so the entry stays enabled.
    std::pair<char const*, bool> const cases[] = {
        { "[Desktop Entry]\nExec=x\n", true },
        { "[Desktop Entry]\nHidden=true\n", false },
        { "[Desktop Entry]\r\nX-GNOME-Autostart-enabled = false\r\n", false },
        { "[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true },
        { "[Desktop Entry]\nExec=x\n[Desktop Action hide]\nHidden=true\n", true },
    };
    for (auto const& [text, enabled] : cases) {
        write_text(entry_path(), text);
        EXPECT_EQ(entry.is_enabled().value(), enabled) << text;
    }
}

TEST_F(AutostartEntryTest, FailuresCarryTheSystemsText)
{
    // A file where the autostart folder should be: nothing can be written below it.
    write_text(temp / "home" / ".config" / "autostart", "not a folder");
    AutostartEntry entry(entry_path(), "/opt/zolta/quorvex-app");
    auto enabled = entry.enable();
    ASSERT_FALSE(enabled);
    // Only the path is looked for, so the check does not depend on the system's wording.
    EXPECT_NE(enabled.error().find("autostart"), std::string::npos) << enabled.error();
}

// A login item whose answers a test chooses, counting the calls it gets.
class ScriptedLoginItem final : public LoginItem {
public:
    Result<bool> is_enabled() override
    {
        ++reads;
        return state;
    }
    Result<void> enable() override
    {
        ++enables;
        if (refusal)
            return fail(*refusal);
        state = true;
        return {};
    }
    Result<void> disable() override
    {
        ++disables;
        if (refusal)
            return fail(*refusal);
        state = false;
        return {};
    }

    // Can hold an error instead of a value, for a system that cannot tell whether the item is on.
    Result<bool> state { false };
    // When set, enable and disable fail with this text; the call is still counted, but state keeps
    // its value.
    std::optional<std::string> refusal;
    int reads { 0 }, enables { 0 }, disables { 0 };
};

class AutoStartSettingTest : public StateFixture {
protected:
    AutoStartSettingTest() { environment.unset("XDG_CONFIG_HOME"); }

    // Reads the file and not the member in memory, so a test can tell the two apart. Broken JSON
    // or a missing key gives nothing; a value that is not a boolean would throw.
    std::optional<bool> stored_setting() const
    {
        auto text = read_text(settings_path());
        auto settings = nlohmann::json::parse(text, nullptr, false);
        if (settings.is_discarded() || !settings.contains("auto_start_enabled"))
            return std::nullopt;
        return settings["auto_start_enabled"].get<bool>();
    }
};

TEST_F(AutoStartSettingTest, TheSwitchChangesTheEntryAndTheSettingsFile)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    auto entry = AutostartEntry(temp / "home" / ".config" / "autostart" / "com.quorvex.app.desktop", "/opt/z/app");

    ASSERT_TRUE(set_auto_start_enabled(*state, entry, true));
    EXPECT_TRUE(entry.is_enabled().value());
    EXPECT_EQ(stored_setting(), true);
    EXPECT_EQ(get_auto_start_enabled(*state).value(), true);

    ASSERT_TRUE(set_auto_start_enabled(*state, entry, false));
    EXPECT_FALSE(entry.is_enabled().value());
    EXPECT_EQ(stored_setting(), false);
    EXPECT_EQ(get_auto_start_enabled(*state).value(), false);
}

TEST_F(AutoStartSettingTest, ARefusedChangeKeepsTheFileButNotTheMember)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    ScriptedLoginItem item;
    // This accepted change puts true in the file, giving the refused one below something to leave
    // untouched.
    ASSERT_TRUE(set_auto_start_enabled(*state, item, true));

    item.refusal = "Permission denied";
    auto refused = set_auto_start_enabled(*state, item, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to update login item: Permission denied");
    EXPECT_EQ(stored_setting(), true);
    // The member was set before the item was asked and is not rolled back, so memory says false
    // while the file still says true.
    EXPECT_EQ(get_auto_start_enabled(*state).value(), false);
}

TEST_F(AutoStartSettingTest, SettingTheSameValueStillCallsTheItemAndRewritesTheFile)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    ScriptedLoginItem item;
    ASSERT_TRUE(set_auto_start_enabled(*state, item, true));
    // With the file gone, only a fresh write by the second call can bring the value back.
    std::filesystem::remove(settings_path());
    ASSERT_TRUE(set_auto_start_enabled(*state, item, true));
    EXPECT_EQ(item.enables, 2);
    EXPECT_EQ(stored_setting(), true);
}

TEST_F(AutoStartSettingTest, AnUnwritableSettingsFileIsReportedAfterTheItemChanged)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    ScriptedLoginItem item;
    std::filesystem::remove(settings_path());
    // A folder with content in the file's place can neither be opened for writing nor be replaced
    // by a rename, so saving fails even for root.
    std::filesystem::create_directories(settings_path() / "blocked");
    auto result = set_auto_start_enabled(*state, item, true);
    ASSERT_FALSE(result);
    // Searching backwards from position 0 tests for a prefix: a failed save must not be reported
    // as a login item failure.
    EXPECT_EQ(result.error().rfind("Failed to update login item", 0), std::string::npos) << result.error();
    EXPECT_EQ(item.enables, 1);
}

TEST_F(AutoStartSettingTest, ABrokenLockChangesNothing)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    ScriptedLoginItem item;
    // The value is locked before the item is touched, so a broken lock ends the change without a
    // single call.
    state->auto_start_enabled().break_for_testing();
    auto result = set_auto_start_enabled(*state, item, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to lock auto start enabled");
    EXPECT_EQ(get_auto_start_enabled(*state).error(), "Failed to lock auto start enabled");
    EXPECT_EQ(item.enables + item.disables, 0);
}

TEST_F(AutoStartSettingTest, StartUpBringsTheItemInLineOnlyWhenItDiffers)
{
    struct Case {
        char const* name;
        std::optional<bool> wanted; // nothing: a broken lock
        Result<bool> current;
        int enables;
        int disables;
    };
    // An unreadable state counts as different, so the wanted value is pushed: off with a failed
    // read calls disable once.
    Case const cases[] = {
        { "on and enabled", true, true, 0, 0 },
        { "off and disabled", false, false, 0, 0 },
        { "on but disabled", true, false, 1, 0 },
        { "off but enabled", false, true, 0, 1 },
        { "on, state unknown", true, fail("no answer"), 1, 0 },
        { "off, state unknown", false, fail("no answer"), 0, 1 },
        { "broken lock counts as on", std::nullopt, false, 1, 0 },
    };
    for (auto const& entry : cases) {
        // A new state for each row keeps a broken lock from reaching the next one.
        auto state = create_state();
        ASSERT_TRUE(state);
        if (entry.wanted)
            ASSERT_TRUE(state->auto_start_enabled().set(*entry.wanted));
        else
            state->auto_start_enabled().break_for_testing();
        ScriptedLoginItem item;
        item.state = entry.current;
        // Any change asked for is refused, yet the counts stay at one: start-up tries once, does
        // not retry and goes on without an error.
        item.refusal = "ignored";
        apply_stored_login_item(*state, item);
        EXPECT_EQ(item.enables, entry.enables) << entry.name;
        EXPECT_EQ(item.disables, entry.disables) << entry.name;
    }
}

}
