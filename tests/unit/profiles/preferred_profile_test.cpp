/*
 * Checks, on plain values and without a worker state or disk access, how start-up picks a profile
 * and its folder from what was stored last time. The first function turns a stored active id and a
 * stored folder into a profile id; the second turns that id and the same folder into the folder to
 * use. Table-driven tests cover each function alone, and the last test chains them in that order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "profiles/preferred_profile.h"

using namespace zolta;

namespace {

// Fills in the fields these tests depend on, id and folder, and reuses the id as the name.
ProfileEntry profile(std::string id, std::string profile_dir)
{
    ProfileEntry entry;
    entry.id = std::move(id);
    entry.name = entry.id;
    entry.profile_dir = std::move(profile_dir);
    return entry;
}

// The folders of p2 and p4 differ only in ASCII case, so a lookup that ignores case finds both and
// list order decides. p3 starts its folder name with a non-ASCII letter to show where case folding
// ends.
std::vector<ProfileEntry> const PROFILES = {
    profile("p1", "/data/profiles/Alpha"),
    profile("p2", "/data/profiles/Beta"),
    profile("p3", "/data/profiles/Éclair"),
    profile("p4", "/data/profiles/beta"),
};

}

// The choice runs in three steps: the active id, then the stored folder, then the first profile.
// Only an empty list gives no id.
TEST(PreferredProfileId, Choices)
{
    struct Case {
        char const* name;
        std::vector<ProfileEntry> profiles;
        std::optional<std::string> active;
        std::optional<std::string> folder;
        std::optional<std::string> expected;
    };
    // Stored values are trimmed before comparison: "  /DATA/profiles/BETA " becomes
    // "/DATA/profiles/BETA", which equals the folder of p2 when ASCII case is ignored, and p2
    // stands before p4. "éclair" does not match "Éclair", so that row falls through to p1.
    Case const cases[] = {
        { "no profiles", {}, "p1", "/data/profiles/Alpha", std::nullopt },
        { "no profiles, nothing stored", {}, std::nullopt, std::nullopt, std::nullopt },
        { "active id names a profile", PROFILES, "p2", "/data/profiles/Alpha", "p2" },
        { "active id trimmed", PROFILES, " \tp3 ", std::nullopt, "p3" },
        { "active id compared exactly", PROFILES, "P2", std::nullopt, "p1" },
        { "deleted active id, unknown folder", PROFILES, "p9", "/elsewhere", "p1" },
        { "deleted active id, folder in other ASCII case", PROFILES, "p9", "  /DATA/profiles/BETA ", "p2" },
        { "blank active id, folder matches", PROFILES, "   ", "/data/profiles/beta", "p2" },
        { "non-ASCII letter case does not match", PROFILES, std::nullopt, "/data/profiles/éclair", "p1" },
        { "non-ASCII letter same case matches", PROFILES, std::nullopt, "/data/profiles/Éclair", "p3" },
        { "length must match", PROFILES, std::nullopt, "/data/profiles/Alpha/", "p1" },
        { "blank folder", PROFILES, std::nullopt, " ", "p1" },
        { "nothing stored", PROFILES, std::nullopt, std::nullopt, "p1" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(helpers::resolve_preferred_profile_id_from_state(c.profiles, c.active, c.folder), c.expected)
            << c.name;
}

TEST(PreferredProfileDir, Choices)
{
    // Two entries share an id, so the expected result shows that the first one wins. Its folder
    // has spaces around it to prove that a profile's own folder is returned untouched.
    std::vector<ProfileEntry> const with_blanks = { profile("p1", "  /spaced/folder  "), profile("p1", "/second") };
    struct Case {
        char const* name;
        std::vector<ProfileEntry> profiles;
        std::optional<std::string> preferred;
        std::optional<std::string> folder;
        std::optional<std::string> expected;
    };
    // The two sources are treated differently: a profile's folder comes back verbatim, a stored
    // folder comes back trimmed, and one that is blank after trimming counts as none. The id is
    // not trimmed here, so " p2" names no profile and the stored folder is used.
    Case const cases[] = {
        { "folder of the preferred profile wins", PROFILES, "p2", "/data/profiles/Alpha", "/data/profiles/Beta" },
        { "profile folder verbatim, first match", with_blanks, "p1", std::nullopt, "  /spaced/folder  " },
        { "unknown id falls back to the folder, trimmed", PROFILES, "p9", " /picked ", "/picked" },
        { "id compared exactly", PROFILES, " p2", "/picked", "/picked" },
        { "no id", PROFILES, std::nullopt, "/picked", "/picked" },
        { "no profiles", {}, "p1", "\t/picked\n", "/picked" },
        { "blank folder is none", {}, std::nullopt, "  ", std::nullopt },
        { "nothing", {}, std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(helpers::resolve_preferred_profile_dir_from_state(c.profiles, c.preferred, c.folder), c.expected)
            << c.name;
}

// Passes the result of the first function into the second, as the two have to agree on one
// profile.
TEST(PreferredProfile, StartUpPairsTheResolvedIdWithItsFolder)
{
    // With profiles, start-up selects the resolved profile's folder even when another folder was stored.
    std::optional<std::string> const stored_active = "p9";
    // Differs from the folder of p2 only in case. The id lookup accepts it, and the folder lookup
    // then answers with the spelling held by the profile, "/data/profiles/Beta", not with this
    // text.
    std::optional<std::string> const stored_folder = "/data/profiles/BETA";
    auto const id = helpers::resolve_preferred_profile_id_from_state(PROFILES, stored_active, stored_folder);
    EXPECT_EQ(id, "p2");
    EXPECT_EQ(helpers::resolve_preferred_profile_dir_from_state(PROFILES, id, stored_folder), "/data/profiles/Beta");

    // With no profiles there is no id to resolve, so the stored folder survives on its own,
    // trimmed to "/kept".
    auto const none = helpers::resolve_preferred_profile_id_from_state({}, stored_active, " /kept ");
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(helpers::resolve_preferred_profile_dir_from_state({}, none, " /kept "), "/kept");
}
