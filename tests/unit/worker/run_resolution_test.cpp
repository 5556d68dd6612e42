/*
 * Pins how a run is resolved against the worker state: which profile ids it covers, which proxy,
 * folder and headless flag a profile yields, and which workflow definition answers. Small builders
 * make minimal settings entries, the fixture stores them in a fresh state, and the tests call a
 * resolver and compare the whole result or the exact error text. Breaking a setting makes the next
 * read of it fail, which also reveals the order in which a resolver reads its settings. A broken
 * setting stays broken for the rest of a test, so those checks come last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/state_fixture.h"
#include "worker/run_resolution.h"

using namespace zolta;
using Ids = std::vector<std::string>;

namespace {

// The name repeats the id and the optional fields keep their defaults, so a test states just the
// settings it is about.
ProfileEntry profile(std::string id, std::string folder)
{
    ProfileEntry entry;
    entry.id = std::move(id);
    entry.name = entry.id;
    entry.profile_dir = std::move(folder);
    return entry;
}

// Username and password stay optional because empty and absent differ: an empty password still
// yields credentials, an absent one drops them.
ProxyEntry proxy(std::string id, std::string server, std::optional<std::string> username,
    std::optional<std::string> password)
{
    ProxyEntry entry;
    entry.id = std::move(id);
    entry.name = entry.id;
    entry.server = std::move(server);
    entry.username = std::move(username);
    entry.password = std::move(password);
    entry.protocol = "socks5";
    return entry;
}

// The name is "My " plus the id, so a message that quotes the name (disabled) can be told from one
// that quotes the id (not found). The base engine goes into workflow_id, which is checked for
// support separately from the id a run selects.
WorkflowDefinition custom_workflow(std::string id, std::string base_engine, bool enabled)
{
    WorkflowDefinition definition;
    definition.id = std::move(id);
    definition.name = "My " + definition.id;
    definition.workflow_id = std::move(base_engine);
    definition.provider = "Custom Provider";
    definition.media_type = "image";
    definition.status = "ready";
    definition.enabled = enabled;
    return definition;
}

class RunResolutionTest : public StateFixture {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use state without
    // checking it again.
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
    }

    // ASSERT_TRUE returns from this helper only: a failed store is reported, but the calling test
    // goes on.
    void set_profiles(std::vector<ProfileEntry> profiles) { ASSERT_TRUE(state->profiles().set(std::move(profiles))); }
    void set_active(std::optional<std::string> id) { ASSERT_TRUE(state->active_profile_id().set(std::move(id))); }

    std::shared_ptr<WorkerState> state;
};

// A saved proxy wins over the inline text when its id matches exactly. An unknown id falls back to
// the inline text, and to nothing when there is none.
TEST(EffectiveProxy, SavedProxyOrInlineText)
{
    std::vector<ProxyEntry> const proxies = {
        proxy("full", "10.0.0.1:8080", "user", "secret"),
        proxy("empty-password", "10.0.0.2:8080", "user", ""),
        proxy("empty-user", "10.0.0.3:8080", "", "secret"),
        proxy("no-password", "10.0.0.4:8080", "user", std::nullopt),
        proxy("untrimmed", " 10.0.0.5:8080 ", " user ", " pw "),
    };
    struct Case {
        std::optional<std::string> proxy_id;
        std::optional<std::string> inline_proxy;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "full", "inline:1", "10.0.0.1:8080:user:secret" },
        { "empty-password", std::nullopt, "10.0.0.2:8080:user:" },
        { "empty-user", std::nullopt, "10.0.0.3:8080" },
        { "no-password", std::nullopt, "10.0.0.4:8080" },
        { "untrimmed", std::nullopt, " 10.0.0.5:8080 : user : pw " },
        { "deleted", "inline:2", "inline:2" },
        { "FULL", std::nullopt, std::nullopt },
        { std::nullopt, "inline:3", "inline:3" },
        { std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.proxy_id.value_or("<no proxy id>"));
        auto entry = profile("p", "/p");
        entry.proxy_id = test.proxy_id;
        entry.proxy = test.inline_proxy;
        EXPECT_EQ(resolve_effective_proxy(entry, proxies), test.expected);
    }
}

TEST_F(RunResolutionTest, RequestedProfileIds)
{
    // A requested id is trimmed. A blank one counts as not given, and with no active profile that
    // leaves an empty list, not an error.
    EXPECT_EQ(resolve_requested_workflow_profile_ids(*state, " a "), Ids { "a" });
    EXPECT_EQ(resolve_requested_workflow_profile_ids(*state, "  "), Ids {});
    EXPECT_EQ(resolve_requested_workflow_profile_ids(*state, std::nullopt), Ids {});

    // The active profile is the second one stored, so a resolver that simply took the first would
    // fail here.
    set_profiles({ profile("first", "/p/first"), profile("second", "/p/second") });
    set_active("second");
    EXPECT_EQ(resolve_requested_workflow_profile_ids(*state, std::nullopt), Ids { "second" });
    EXPECT_EQ(resolve_requested_workflow_profile_ids(*state, ""), Ids { "second" });

    // A requested id is used without asking for the active profile, so its broken lock does not matter.
    state->active_profile_id().break_for_testing();
    EXPECT_EQ(resolve_requested_workflow_profile_ids(*state, "x"), Ids { "x" });
    // Without a requested id the active one is needed, so the broken lock comes back as an error
    // and not as an empty list.
    EXPECT_EQ(resolve_requested_workflow_profile_ids(*state, std::nullopt).error(), "Failed to lock active profile id");
}

// With no profile at all the run still resolves: the default folder, the global headless flag and
// the "adspower" browser type. Comparing the whole struct also shows that the other fields keep
// their defaults.
TEST_F(RunResolutionTest, NoProfileUsesTheEffectiveFolder)
{
    ASSERT_TRUE(state->headless_mode().set(true));
    auto settings = resolve_workflow_profile(*state, std::nullopt);
    ASSERT_TRUE(settings) << settings.error();
    ProfileForWorkflow expected;
    expected.profile_dir = state->default_profile_dir();
    expected.headless = true;
    expected.browser_type = "adspower";
    EXPECT_EQ(*settings, expected);
}

TEST_F(RunResolutionTest, ProfileSettingsAreCopied)
{
    auto chosen = profile("chosen", "/profiles/chosen");
    // Both proxy forms are set, and the saved one must win: "saved" resolves to "h:1:u:p" and
    // "ignored:1" is dropped.
    chosen.proxy_id = "saved";
    chosen.proxy = "ignored:1";
    // The override is false while the global flag below is true, so the result shows that an
    // explicit false is not taken for a missing override.
    chosen.headless_override = false;
    chosen.browser_type = "local";
    chosen.remote_api_url = "http://127.0.0.1:50325";
    chosen.remote_profile_id = "remote-7";
    // Of the fingerprint, only the locale reaches the resolved settings.
    chosen.fingerprint = ProfileFingerprint { .os = "linux", .timezone = "Asia/Ho_Chi_Minh", .screen_width = 1920,
        .screen_height = 1080, .latitude = 0, .longitude = 0, .locale = "vi-VN" };
    set_profiles({ profile("other", "/profiles/other"), chosen });
    ASSERT_TRUE(state->proxies().set({ proxy("saved", "h:1", "u", "p") }));
    ASSERT_TRUE(state->headless_mode().set(true));

    auto settings = resolve_workflow_profile(*state, "chosen");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(*settings,
        (ProfileForWorkflow { .profile_dir = "/profiles/chosen", .proxy = "h:1:u:p", .headless = false,
            .browser_type = "local", .remote_api_url = "http://127.0.0.1:50325", .remote_profile_id = "remote-7",
            .locale = "vi-VN" }));
}

// Without an id the active profile is used, and what it leaves open is filled in: headless from
// the global flag, the browser type from the default. The locale stays unset because the profile
// has no fingerprint.
TEST_F(RunResolutionTest, ActiveProfileAndGlobalHeadlessFillTheGaps)
{
    auto active = profile("active", "/profiles/active");
    active.proxy = "inline:9";
    set_profiles({ profile("first", "/profiles/first"), active });
    set_active("active");
    ASSERT_TRUE(state->headless_mode().set(true));

    auto settings = resolve_workflow_profile(*state, std::nullopt);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->profile_dir, "/profiles/active");
    EXPECT_EQ(settings->proxy, "inline:9");
    EXPECT_TRUE(settings->headless);
    EXPECT_EQ(settings->browser_type, "adspower");
    EXPECT_EQ(settings->locale, std::nullopt);
}

TEST_F(RunResolutionTest, ProfileFailures)
{
    set_profiles({ profile("p1", "/profiles/p1") });
    // The given id is not trimmed.
    EXPECT_EQ(resolve_workflow_profile(*state, " p1").error(), "Profile not found:  p1");
    EXPECT_EQ(resolve_workflow_profile(*state, "missing").error(), "Profile not found: missing");

    // The profile names no saved proxy, yet a broken proxy list still fails the run: the list is
    // read in any case.
    state->proxies().break_for_testing();
    EXPECT_EQ(resolve_workflow_profile(*state, "p1").error(), "Failed to lock proxies");
    // Proxies, headless and active id are all broken now, and the active id is the one reported,
    // so it is read before the other two.
    state->headless_mode().break_for_testing();
    state->active_profile_id().break_for_testing();
    EXPECT_EQ(resolve_workflow_profile(*state, std::nullopt).error(), "Failed to lock active profile id");
    // The profiles error replaces the proxies error seen above for the same id, so profiles are
    // read before proxies.
    state->profiles().break_for_testing();
    EXPECT_EQ(resolve_workflow_profile(*state, "p1").error(), "Failed to lock profiles");
}

TEST_F(RunResolutionTest, SelectedWorkflow)
{
    auto stored = state->workflows().snapshot();
    ASSERT_TRUE(stored);
    auto whisk = std::find_if(stored->begin(), stored->end(), [](auto const& d) { return d.id == "whisk_generate_image"; });
    ASSERT_NE(whisk, stored->end());
    // Renamed before the push_backs, because growing the vector may invalidate the iterator. That
    // is also why the entry is searched for again further down.
    whisk->name = "Stored Whisk";
    stored->push_back(custom_workflow("mine", "gemini_generate_image", true));
    stored->push_back(custom_workflow("off", "gemini_generate_image", false));
    // Enabled, so that the unsupported engine alone can be what refuses it.
    stored->push_back(custom_workflow("odd-engine", "midjourney", true));
    ASSERT_TRUE(state->workflows().set(*stored));

    // No id means whisk_generate_image, and the changed name proves that the stored definition is
    // preferred to the built-in one.
    EXPECT_EQ(resolve_selected_workflow(*state, std::nullopt)->name, "Stored Whisk");
    EXPECT_EQ(resolve_selected_workflow(*state, "mine")->workflow_id, "gemini_generate_image");
    EXPECT_EQ(resolve_selected_workflow(*state, "off").error(), "Workflow is disabled: My off");
    EXPECT_EQ(resolve_selected_workflow(*state, "odd-engine").error(), "Workflow base engine is not supported: midjourney");
    EXPECT_EQ(resolve_selected_workflow(*state, "nothing").error(), "Workflow not found: nothing");
    // Unlike a requested profile id, a workflow id is not trimmed, and the message shows the
    // space.
    EXPECT_EQ(resolve_selected_workflow(*state, " whisk_generate_image").error(), "Workflow not found:  whisk_generate_image");

    // A disabled stored built-in refuses; once it is gone from the settings the built-in definition answers.
    whisk = std::find_if(stored->begin(), stored->end(), [](auto const& d) { return d.id == "whisk_generate_image"; });
    whisk->enabled = false;
    ASSERT_TRUE(state->workflows().set(*stored));
    EXPECT_EQ(resolve_selected_workflow(*state, std::nullopt).error(), "Workflow is disabled: Stored Whisk");
    // The iterator is still valid here, since the vector has not changed size since the search.
    stored->erase(whisk);
    ASSERT_TRUE(state->workflows().set(*stored));
    auto builtin = resolve_selected_workflow(*state, std::nullopt);
    ASSERT_TRUE(builtin) << builtin.error();
    EXPECT_EQ(builtin->id, "whisk_generate_image");
    // The rename lived only in the stored entry, so a different name shows that the answer no
    // longer comes from the settings.
    EXPECT_NE(builtin->name, "Stored Whisk");

    state->workflows().break_for_testing();
    EXPECT_EQ(resolve_selected_workflow(*state, "mine").error(), "Failed to lock workflows");
}

}
