#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/answer_spool.h"
#include "support/folder_files.h"
#include "support/temp_dir.h"

using namespace zolta;

// The spool on its own, where an answer's order of events can be set exactly: the room its files take, and what
// it lets go of, and when.

namespace {

constexpr std::size_t TEXT_BYTES = 1024 * 1024;

std::vector<net::UnsentText> whole(std::shared_ptr<std::string const> const& text, bool shared)
{
    return { net::UnsentText { .text = text, .from = 0, .shared = shared } };
}

}

// A spill that was to send from the file another answer wrote for a shared text gives up before it writes its own
// (here: its folder cannot be made any more) after that answer has let the file go. The spill is then the file's
// last holder: letting go of it removes the file and gives its room back to the spool, and the spool goes on
// serving.
TEST(AnswerSpool, ASpillThatGivesUpAfterTheOtherHoldersOfItsSharedFileLetGoFreesTheFile)
{
    TempDir root;
    auto const folder = root / "spool";
    net::detail::AnswerSpool spool(net::HttpServerOptions::SlowAnswerSpool { .folder = folder },
        std::make_shared<net::ReaderBacklog>(
            net::ReaderBacklogLimits { .memory_bytes = TEXT_BYTES, .disk_bytes = 2 * TEXT_BYTES, .keep_free_bytes = 0 }));
    auto const shared_text = std::make_shared<std::string const>(TEXT_BYTES, 's');
    // A text of this answer alone, which the spill also has to write: it needs the folder.
    auto const own_text = std::make_shared<std::string const>(TEXT_BYTES / 2, 'o');

    auto first = spool.plan(whole(shared_text, true));
    ASSERT_TRUE(first);
    auto first_rest = spool.write(std::move(*first));
    ASSERT_TRUE(first_rest) << "the shared text was not written";
    ASSERT_EQ(files_in(folder), 1u);

    auto unsent = whole(shared_text, true);
    unsent.push_back(net::UnsentText { .text = own_text, .from = 0, .shared = false });
    auto second = spool.plan(std::move(unsent));
    ASSERT_TRUE(second) << "the second answer found no room to send from the shared file";
    // The first answer ends; only the second's spill holds the file now. Then its folder cannot be made.
    first_rest.reset();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "a file where the folder was";

    EXPECT_FALSE(spool.write(std::move(*second))) << "a spill without its folder was written";

    // The file's room is free again: a spill of the whole disk share fits.
    std::filesystem::remove(folder);
    auto const largest = std::make_shared<std::string const>(2 * TEXT_BYTES, 'l');
    auto again = spool.plan(whole(largest, false));
    ASSERT_TRUE(again) << "the file's room was not given back";
    EXPECT_TRUE(spool.write(std::move(*again)));
}
