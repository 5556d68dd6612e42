/*
 * Covers the JSON file under the home folder that hands over the worker's URL, its token and a
 * process id. The tests follow it from the choice of path, through the exact text and its
 * escaping, to writing, replacing and clearing it on disk. The fixture keeps all of this inside a
 * temporary home, and the process environment decides where the file goes, so tests change HOME
 * and USERPROFILE to steer it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/state_fixture.h"
#include "worker/handoff_file.h"

using namespace zolta;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class RuntimeHandoff : public StateFixture {
protected:
    // USERPROFILE is a fallback for HOME. If it stayed set, a test that unsets HOME would still
    // find a home folder, possibly a real one.
    RuntimeHandoff() { environment.unset("USERPROFILE"); }

    // Must name the same folder as the fixture's HOME, since the tests look here for what the code
    // wrote through HOME.
    fs::path home() const { return temp / "home"; }
    fs::path handoff() const { return home() / ".zolta" / "runtime.json"; }
};

// An absent optional means that the variable is unset, while "" means that it is set but empty.
// For the expected folder, absent means that there is no path at all.
struct HomeCase {
    char const* name;
    std::optional<char const*> home;
    std::optional<char const*> user_profile;
    std::optional<char const*> expected_folder;
};

}

TEST_F(RuntimeHandoff, LivesInTheHomeFolder)
{
    HomeCase const cases[] = {
        { "HOME wins", "/home/ana", "/profiles/ana", "/home/ana" },
        { "USERPROFILE without HOME", std::nullopt, "/profiles/ana", "/profiles/ana" },
        // An empty HOME would put the file in whatever folder the application runs in.
        { "empty HOME counts as unset", "", "/profiles/ana", "/profiles/ana" },
        { "both empty", "", "", std::nullopt },
        { "neither", std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& home_case : cases) {
        SCOPED_TRACE(home_case.name);
        // Variables outlive a loop turn, so an absent one is unset explicitly or the previous
        // case's value would leak in.
        if (home_case.home)
            environment.set("HOME", *home_case.home);
        else
            environment.unset("HOME");
        if (home_case.user_profile)
            environment.set("USERPROFILE", *home_case.user_profile);
        else
            environment.unset("USERPROFILE");
        auto const path = runtime_handoff_path();
        if (home_case.expected_folder)
            EXPECT_EQ(path, fs::path(*home_case.expected_folder) / ".zolta" / "runtime.json");
        else
            EXPECT_EQ(path, std::nullopt);
    }
}

TEST_F(RuntimeHandoff, HasTheFiveLineLayout)
{
    // Compared byte for byte, so key order, indentation and the final newline count too.
    EXPECT_EQ(runtime_handoff_text("127.0.0.1", 3838, "tok_EN-123", 4321),
        "{\n"
        "  \"worker_url\": \"http://127.0.0.1:3838\",\n"
        "  \"worker_token\": \"tok_EN-123\",\n"
        "  \"pid\": 4321\n"
        "}\n");
}

TEST_F(RuntimeHandoff, EscapesWhatWouldBreakTheJson)
{
    // Unescaped, the quotes in this host would end the URL string early and start a second
    // worker_token. Three keys after parsing show that it stayed inside its value.
    std::string const host = "evil\",\"worker_token\"=\"x";
    std::string const token = "a\"b\\c\nd";
    auto const parsed = Json::parse(runtime_handoff_text(host, 1, token, 7));
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed["worker_token"], token);
    EXPECT_EQ(parsed["worker_url"], "http://" + host + ":1");
}

TEST_F(RuntimeHandoff, IsWrittenPrivateAndNarrowsAnOlderFile)
{
    // File and folder exist beforehand with wider modes, because a mode given at creation does not
    // change what is already there. The write has to narrow them itself, as the file holds the
    // token.
    write_text(handoff(), "old");
    ::chmod(handoff().c_str(), 0644);
    ::chmod(handoff().parent_path().c_str(), 0755);

    ASSERT_TRUE(write_runtime_handoff("127.0.0.1", 4000, "token-1"));
    EXPECT_EQ(mode_of(handoff()), 0600u);
    EXPECT_EQ(mode_of(handoff().parent_path()), 0700u);
    auto const parsed = Json::parse(read_text(handoff()));
    EXPECT_EQ(parsed, Json({ { "worker_url", "http://127.0.0.1:4000" }, { "worker_token", "token-1" }, { "pid", ::getpid() } }));

    // The next spawn's port replaces the old one.
    ASSERT_TRUE(write_runtime_handoff("127.0.0.1", 4001, "token-1"));
    EXPECT_EQ(Json::parse(read_text(handoff()))["worker_url"], "http://127.0.0.1:4001");
}

TEST_F(RuntimeHandoff, AFailedWriteIsReported)
{
    // The home is a plain file, so no folder can be made inside it.
    write_text(temp / "not-a-folder", "x");
    environment.set("HOME", (temp / "not-a-folder").string());
    auto written = write_runtime_handoff("127.0.0.1", 1, "t");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Cannot create folder \"")) << written.error();

    // A file that cannot be replaced (here a folder in its place) is reported too, and left as it was.
    environment.set("HOME", home().string());
    // The file inside makes the folder non-empty, so it cannot be swapped for a file, and its text
    // later proves that nothing was removed.
    write_text(handoff() / "keep", "x");
    written = write_runtime_handoff("127.0.0.1", 1, "t");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Cannot write \"")) << written.error();
    EXPECT_EQ(read_text(handoff() / "keep"), "x");
}

TEST_F(RuntimeHandoff, ClearingRemovesTheFileAndAMissingFileIsFine)
{
    ASSERT_TRUE(write_runtime_handoff("127.0.0.1", 4000, "t"));
    ASSERT_TRUE(clear_runtime_handoff());
    EXPECT_FALSE(fs::exists(handoff()));
    EXPECT_TRUE(clear_runtime_handoff());

    // With no home there is nowhere to write, and both calls count that as success. The last check
    // looks at the earlier path, which must stay empty.
    environment.unset("HOME");
    EXPECT_TRUE(write_runtime_handoff("127.0.0.1", 4000, "t"));
    EXPECT_TRUE(clear_runtime_handoff());
    EXPECT_FALSE(fs::exists(handoff()));
}
