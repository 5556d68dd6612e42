#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cerrno>

#include <sys/stat.h>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/state_file.h"
#include "support/passing_failures.h"
#include "support/temp_dir.h"

using namespace zolta;
namespace fs = std::filesystem;

// The one rule for the application's own files that it reads and writes back: only a missing file reads as empty,
// a corrupt one reads as empty and is kept aside before it is written over, and any other failure is an error.

namespace {

// A "file format" for the tests: any text but "bad" parses, to its own length.
Result<std::size_t> parse_length(std::string_view text)
{
    if (text == "bad")
        return fail("not a length");
    if (text == "busy")
        return fail(std::string(NO_DOCUMENT_MEMORY));
    return text.size();
}

void write_state_text(fs::path const& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<fs::path> kept_beside(fs::path const& path)
{
    std::vector<fs::path> kept;
    for (auto const& entry : fs::directory_iterator(path.parent_path())) {
        if (entry.path().filename().string().starts_with(path.filename().string() + ".corrupt-"))
            kept.push_back(entry.path());
    }
    return kept;
}

}

TEST(StateFile, OnlyAMissingFileReadsAsEmpty)
{
    TempDir folder;
    auto const path = folder / "state.json";

    auto missing = read_state_file<std::size_t>(path, parse_length);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->value, 0u);
    EXPECT_FALSE(missing->corrupt);

    write_state_text(path, "four");
    auto read = read_state_file<std::size_t>(path, parse_length);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value, 4u);

    write_state_text(path, "bad");
    auto corrupt = read_state_file<std::size_t>(path, parse_length);
    ASSERT_TRUE(corrupt) << corrupt.error();
    EXPECT_EQ(corrupt->value, 0u);
    EXPECT_EQ(corrupt->corrupt, "not a length");

    // A parse that failed for the moment's reason says nothing about the file.
    write_state_text(path, "busy");
    auto busy = read_state_file<std::size_t>(path, parse_length);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), NO_DOCUMENT_MEMORY);

    // Past the share of a document that is always granted, so that reading it needs room in the documents' memory.
    write_state_text(path, std::string(3 * 1024 * 1024, 'x'));
    for (auto failure : { PassingFailure::ExitBegun, PassingFailure::FullFileTable, PassingFailure::HeldBudget }) {
        SCOPED_TRACE(passing_failure_name(failure));
        Result<StateRead<std::size_t>> failed;
        while_failing(failure, [&] {
            DocumentMemoryScope memory;
            failed = read_state_file<std::size_t>(path, parse_length);
        });
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().find(passing_failure_words(failure)), std::string::npos) << failed.error();
        EXPECT_TRUE(is_passing_failure(failed.error())) << failed.error();
    }

    // Something else standing at the path is no missing file either, and never waited on.
    fs::remove(path);
    fs::create_directory(path);
    auto folder_there = read_state_file<std::size_t>(path, parse_length);
    ASSERT_FALSE(folder_there);
    EXPECT_EQ(folder_there.error(), NOT_A_FILE);
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto pipe_there = read_state_file<std::size_t>(path, parse_length);
    ASSERT_FALSE(pipe_there);
    EXPECT_EQ(pipe_there.error(), NOT_A_FILE);
}

TEST(StateFile, ACorruptFileIsKeptAsideOnceBeforeItIsWrittenOver)
{
    TempDir folder;
    auto const path = folder / "state.json";
    write_state_text(path, "bad");
    auto read = read_state_file<std::size_t>(path, parse_length);
    ASSERT_TRUE(read) << read.error();
    auto write = [&](std::size_t const& length) { return write_file_atomic(path, std::string(length + 1, 'y')); };

    ASSERT_TRUE(rewrite_state_file(path, *read, write));
    auto kept = kept_beside(path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept.front()).value(), "bad");
    EXPECT_EQ(read_file(path).value(), "y");
    ASSERT_TRUE(rewrite_state_file(path, *read, write));
    EXPECT_EQ(kept_beside(path).size(), 1u) << "a file kept aside once is not kept again";

    // Damaged again within the same second: a copy of its own.
    write_state_text(path, "bad");
    read = read_state_file<std::size_t>(path, parse_length);
    ASSERT_TRUE(rewrite_state_file(path, *read, write));
    EXPECT_EQ(kept_beside(path).size(), 2u);

    // A file that cannot be kept aside (gone since it was read, here) is not written over.
    write_state_text(path, "bad");
    read = read_state_file<std::size_t>(path, parse_length);
    ASSERT_TRUE(read) << read.error();
    fs::remove(path);
    auto refused = rewrite_state_file(path, *read, write);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("could not keep the damaged file"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(path));
}

TEST(StateFile, PassingFailuresAreTheMomentsOnly)
{
    struct Case {
        std::string error;
        bool passing;
    };
    Case const cases[] = {
        { "Không đọc được sổ tin cậy: " + os_error_text(EMFILE), true },
        { os_error_text(ENFILE), true },
        { os_error_text(ENOMEM), true },
        { std::string(NO_DOCUMENT_MEMORY), true },
        { "Read error: " + std::string(APPLICATION_STOPPING), true },
        { os_error_text(ENOENT), false },
        { os_error_text(EIO), false },
        { os_error_text(EACCES), false },
        { "missing field `state`", false },
    };
    for (auto const& test : cases)
        EXPECT_EQ(is_passing_failure(test.error), test.passing) << test.error;
}
