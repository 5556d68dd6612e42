/*
 * Checks which flow ids count as starter flows, where the built-in flows folder is looked for, and
 * how its files are copied into the user's flows folder. The fixture holds both folders inside one
 * temporary directory and gathers the reported error lines in a vector. A test lays out files,
 * calls seed and then looks at the user folder and the errors. What the user already has must
 * survive, and one bad file must not hold up the others.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "flows/starter_flows.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::flows;
namespace fs = std::filesystem;

namespace {

void write_text(fs::path const& path, std::string_view text)
{
    // An ofstream does not create folders, so the parents have to exist before it opens the file.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(fs::path const& path)
{
    // A file that cannot be read looks the same as an empty one here, so tests that care about
    // absence ask fs::exists.
    return read_file(path).value_or("");
}

class StarterFlowsTest : public ::testing::Test {
protected:
    // Only the user folder is made; the built-in one stays missing until a test writes into it.
    StarterFlowsTest() { fs::create_directories(m_user); }

    // Errors pile up over repeated calls, as the vector is not cleared between them.
    void seed() { seed_starter_flows_between(m_bundled, m_user, [this](std::string_view line) { m_errors.emplace_back(line); }); }

    // This must stay the first member: members are initialized in order of declaration, and both
    // paths below are built from it.
    TempDir m_dir;
    fs::path m_bundled = m_dir / "worker-bin" / "flows";
    fs::path m_user = m_dir / "data" / "flows";
    std::vector<std::string> m_errors;
};

}

TEST(StarterFlowList, MatchesWholeIdsExactly)
{
    for (auto id : { "demo-tim-google", "chatgpt-ask", "chatgpt-image-v2", "dola-ask", "gemini-ask" })
        EXPECT_TRUE(is_starter_flow(id)) << id;
    // Case, a trailing space, a shortened id and a file name all count as different ids.
    for (auto id : { "", "#", "Chatgpt-ask", "chatgpt-ask ", "chatgpt", "gemini-ask.json" })
        EXPECT_FALSE(is_starter_flow(id)) << id;
}

TEST(StarterFlowList, BuiltInFolderIsTheFlowsFolderBesideTheWorkerEntry)
{
    TempDir dir;
    EXPECT_EQ(bundled_flows_dir_for(std::nullopt), std::nullopt);
    EXPECT_EQ(bundled_flows_dir_for(dir / "worker-bin" / "quorvex-worker"), std::nullopt);
    write_text(dir / "worker-bin" / "flows", "a file, not a folder");
    EXPECT_EQ(bundled_flows_dir_for(dir / "worker-bin" / "quorvex-worker"), std::nullopt);
    // The plain file has to go first, since create_directories cannot make a folder where a file
    // stands.
    fs::remove(dir / "worker-bin" / "flows");
    fs::create_directories(dir / "worker-bin" / "flows");
    EXPECT_EQ(bundled_flows_dir_for(dir / "worker-bin" / "quorvex-worker"), dir / "worker-bin" / "flows");
}

TEST_F(StarterFlowsTest, CopiesOnlyStarterFlowsWithALowerCaseJsonExtension)
{
    write_text(m_bundled / "chatgpt-ask.json", "A");
    write_text(m_bundled / "dola-ask.JSON", "B");
    write_text(m_bundled / "gemini-ask", "C");
    write_text(m_bundled / "my-flow.json", "D");
    write_text(m_bundled / "demo-tim-google.json.bak", "E");
    seed();
    std::vector<std::string> copied;
    // The order of a directory listing is unspecified; comparing it directly works because a
    // single file is expected.
    for (auto const& entry : fs::directory_iterator(m_user))
        copied.push_back(entry.path().filename().string());
    EXPECT_EQ(copied, std::vector<std::string> { "chatgpt-ask.json" });
    EXPECT_EQ(read_text(m_user / "chatgpt-ask.json"), "A");
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(StarterFlowsTest, NeverReplacesWhatIsAlreadyThere)
{
    write_text(m_bundled / "chatgpt-ask.json", "built-in");
    write_text(m_bundled / "gemini-ask.json", "built-in");
    write_text(m_bundled / "dola-ask.json", "built-in");
    write_text(m_user / "chatgpt-ask.json", "edited by the user");
    fs::create_directories(m_user / "gemini-ask.json");
    // The link's target does not exist, so a check that follows links would take the name for
    // free.
    fs::create_symlink(m_dir / "elsewhere.json", m_user / "dola-ask.json");
    seed();
    EXPECT_EQ(read_text(m_user / "chatgpt-ask.json"), "edited by the user");
    EXPECT_TRUE(fs::is_directory(m_user / "gemini-ask.json"));
    // A dangling link is left alone rather than written through.
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere.json"));
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(StarterFlowsTest, SkipsSilentlyWhenThereIsNothingToCopyFrom)
{
    // The built-in folder does not exist at this point, and that is no error.
    seed();
    write_text(m_user / "chatgpt-ask.json", "user");
    // Source and target are the same folder, which must neither damage the file nor report it.
    seed_starter_flows_between(m_user, m_user, [this](std::string_view line) { m_errors.emplace_back(line); });
    EXPECT_EQ(read_text(m_user / "chatgpt-ask.json"), "user");
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(StarterFlowsTest, AFailedCopyIsReportedAndTheNextIsTried)
{
    // A folder cannot be copied as a flow file, whoever runs the test.
    fs::create_directories(m_bundled / "chatgpt-ask.json");
    write_text(m_bundled / "gemini-ask.json", "B");
    seed();
    EXPECT_EQ(read_text(m_user / "gemini-ask.json"), "B");
    EXPECT_FALSE(fs::exists(m_user / "chatgpt-ask.json"));
    // The ASSERT protects the reads of m_errors[0] that follow.
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_TRUE(m_errors[0].starts_with("[flows] cannot seed \"chatgpt-ask.json\" into user flows dir: ")) << m_errors[0];
    EXPECT_TRUE(m_errors[0].ends_with(")")) << m_errors[0];
}
