/*
 * Exercises two shell commands against real files in a temporary folder: splitting a text file
 * into prompts returned as a JSON array, and resolving a path to a folder that is handed to a
 * shower callback. The fixture's recorder plays that callback, logging each folder it gets and
 * failing on request, so tests can check what was shown and that refused paths never got that far.
 * Errors are compared as whole strings, so a change of wording breaks these tests.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/inline_commands.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::shell;

namespace {

void write_bytes(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class InlineCommandsTest : public ::testing::Test {
protected:
    // The callback keeps this and reads m_refuse when called, so a test can switch it to failing
    // later. The folder is logged even when the call is then refused.
    FolderShower recorder()
    {
        return [this](std::filesystem::path const& folder) -> Result<void> {
            m_started.push_back(folder.string());
            if (m_refuse)
                return fail("No such file or directory (os error 2)");
            return {};
        };
    }

    TempDir m_dir;
    std::vector<std::string> m_started;
    bool m_refuse { false };
};

}

TEST_F(InlineCommandsTest, PromptFilesSplitAtEmptyLinesWhateverTheirEncodingQuirks)
{
    struct Case {
        std::string_view name;
        std::string_view bytes;
        std::vector<std::string> prompts;
    };
    // Only a truly empty line separates: three of them in a row in the plain case yield no empty
    // prompt, while a line holding one space stays inside its prompt. A leading byte order mark
    // goes, CRLF becomes LF, and a stray byte such as E9 becomes U+FFFD (EF BF BD).
    std::vector<Case> const cases {
        { "plain", "first\n\nsecond line\nstill second\n\n\n\nthird\n", { "first", "second line\nstill second", "third" } },
        { "byte order mark", "\xEF\xBB\xBF" "first\n\nsecond", { "first", "second" } },
        { "windows line ends", "first\r\n\r\nsecond\r\nmore", { "first", "second\nmore" } },
        { "a line of spaces does not separate", "a\n \nb", { "a\n \nb" } },
        { "invalid bytes", "caf\xE9\n\nok", { "caf\xEF\xBF\xBD", "ok" } },
        { "windows line ends around a byte order mark and invalid bytes", "\xEF\xBB\xBF" "a\r\n\xFF\r\n\r\n\r\nb\r",
            { "a\n\xEF\xBF\xBD", "b" } },
        { "texts the answer must escape", "say \"hi\"\\\n\t\x01\n\nnext", { "say \"hi\"\\\n\t\x01", "next" } },
    };
    for (auto const& item : cases) {
        auto path = m_dir / "prompts.txt";
        write_bytes(path, item.bytes);
        auto prompts = load_prompts_from_txt(path.string());
        ASSERT_TRUE(prompts) << item.name << ": " << prompts.error();
        // The result is JSON text, so parsing it back shows that quotes, backslashes and control
        // characters were escaped properly.
        EXPECT_EQ(nlohmann::json::parse(*prompts).get<std::vector<std::string>>(), item.prompts) << item.name;
    }
}

TEST_F(InlineCommandsTest, PromptFilesWithoutPromptsOrMissingAreRefused)
{
    // Blank characters alone make no prompt, and neither does a lone byte order mark; these get an
    // error rather than an empty array.
    for (std::string_view bytes : { "", "\n\n  \n\t\n", "\xEF\xBB\xBF" }) {
        write_bytes(m_dir / "empty.txt", bytes);
        EXPECT_EQ(load_prompts_from_txt((m_dir / "empty.txt").string()).error(),
            "No prompts found in txt file. Use blank lines to separate prompts.");
    }
    auto missing = (m_dir / "missing.txt").string();
    EXPECT_EQ(load_prompts_from_txt(missing).error(),
        "Cannot read txt file " + missing + ": No such file or directory (os error 2)");
    // The path is used as received, blanks included.
    write_bytes(m_dir / "spaced.txt", "a");
    EXPECT_FALSE(load_prompts_from_txt(" " + (m_dir / "spaced.txt").string()));
}

TEST_F(InlineCommandsTest, OpenFolderHandsTheCanonicalFolderToTheShower)
{
    auto folder = m_dir / "out put";
    std::filesystem::create_directories(folder / "sub");
    write_bytes(folder / "image.png", "x");
    std::filesystem::create_symlink(folder, m_dir / "link");
    auto canonical = std::filesystem::canonical(folder).string();

    // Outer blanks, a file inside the folder, a symlink and a ".." must all reach the shower as
    // the same canonical path.
    EXPECT_EQ(open_folder_path("  " + folder.string() + "\t", recorder()), true);
    EXPECT_EQ(open_folder_path((folder / "image.png").string(), recorder()), true);
    EXPECT_EQ(open_folder_path((m_dir / "link").string(), recorder()), true);
    EXPECT_EQ(open_folder_path((folder / "sub" / "..").string(), recorder()), true);
    ASSERT_EQ(m_started.size(), 4u);
    for (auto const& shown : m_started)
        EXPECT_EQ(shown, canonical);
}

TEST_F(InlineCommandsTest, OpenFolderRefusals)
{
    EXPECT_EQ(open_folder_path(" \t\n", recorder()).error(), "Path cannot be empty");
    auto missing = (m_dir / "missing").string();
    // The message carries the trimmed path, not the text as it was passed in.
    EXPECT_EQ(open_folder_path("  " + missing + " ", recorder()).error(), "Folder does not exist: " + missing);
    // Opening a path that starts like an option never reaches the opener.
    EXPECT_EQ(open_folder_path("--help", recorder()).error(), "Folder does not exist: --help");
    EXPECT_TRUE(m_started.empty());

    m_refuse = true;
    // The folder exists this time, so the failure comes from the shower and its text is wrapped
    // with the path.
    EXPECT_EQ(open_folder_path(m_dir.path().string(), recorder()).error(),
        "Failed to open folder " + m_dir.path().string() + ": No such file or directory (os error 2)");
}
