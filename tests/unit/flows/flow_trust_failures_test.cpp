#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "flows/flow_trust.h"
#include "flows/flow_trust_records.h"
#include "flows/review_codes.h"
#include "support/passing_failures.h"
#include "support/trust_folder.h"

using namespace zolta;
namespace fs = std::filesystem;

// The trust file is never written back from a read that failed for the moment's reason: every writer leaves the
// file as it was and says why. A damaged file is kept aside before it is first written over.

namespace {

std::vector<fs::path> corrupt_copies_beside(fs::path const& path)
{
    std::vector<fs::path> copies;
    for (auto const& entry : fs::directory_iterator(path.parent_path())) {
        if (entry.path().filename().string().starts_with(path.filename().string() + ".corrupt-"))
            copies.push_back(entry.path());
    }
    return copies;
}

class FlowTrustFailuresTest : public TrustFolder {
protected:
    std::size_t trust_file_entries() const
    {
        auto file = flow_trust::read_trust(trust_path);
        return file ? file->flows.size() : 0;
    }
};

}

TEST_F(FlowTrustFailuresTest, NoWriterWritesOverATrustFileItCouldNotReadForTheMomentsReason)
{
    auto const hash = write_flow("flow-00001", R"({"id":"flow-00001"})");
    auto file = trust_file_with_entries(14'010);
    file.flows.at("flow-00001").hash = hash;
    write_bytes(trust_path, trust_file_text(file));
    ASSERT_GT(fs::file_size(trust_path), SMALL_DOCUMENT_BYTES);
    auto const before = trust_text();

    struct Writer {
        char const* name;
        // The writer's answer: its error, or "" when it answers nothing or succeeded.
        std::function<std::string()> write;
    };
    auto error_of = [](auto const& result) { return result ? std::string() : result.error(); };
    Writer const writers[] = {
        { "a save's or an import's mark",
            [&] { return error_of(flow_trust::mark_untrusted_before_writing(trust_path, "new-flow", "rest", "{}")); } },
        { "an approval", [&] { return error_of(flow_trust::approve(trust_path, flows_dir, "flow-00001", hash)); } },
        { "a first run", [&] { return error_of(flow_trust::mark_flow_first_run_done(trust_path, "flow-00001")); } },
        { "a deletion's forgetting",
            [&] {
                flow_trust::forget(trust_path, "flow-00000");
                return std::string();
            } },
    };
    // The documents' memory taken by another is no failure here: under the trust file's lock nothing waits for room
    // (the holder waited for may need the lock), and what the file takes is only counted.
    for (auto failure : { PassingFailure::ExitBegun, PassingFailure::FullFileTable }) {
        for (auto const& writer : writers) {
            SCOPED_TRACE(fmt::format("{} while {}", writer.name, passing_failure_name(failure)));
            std::string error;
            while_failing(failure, [&] {
                // The readers of flows from outside read with a document account, as these do.
                DocumentMemoryScope memory;
                error = writer.write();
            });
            EXPECT_TRUE(trust_text() == before) << "the file lost entries";
            if (std::string_view(writer.name) != "a deletion's forgetting") {
                EXPECT_NE(error.find(passing_failure_words(failure)), std::string::npos) << error;
            }
        }
    }
    EXPECT_TRUE(corrupt_copies_beside(trust_path).empty());
    for (auto const& writer : writers) {
        SCOPED_TRACE(fmt::format("{} while {}", writer.name, passing_failure_name(PassingFailure::HeldBudget)));
        std::string error;
        while_failing(PassingFailure::HeldBudget, [&] {
            DocumentMemoryScope memory;
            error = writer.write();
        });
        EXPECT_EQ(error, "");
        EXPECT_GE(trust_file_entries(), 14'010u) << "the file lost entries";
    }
}

TEST_F(FlowTrustFailuresTest, ADamagedTrustFileIsKeptAsideBeforeItIsFirstWrittenOver)
{
    std::string const damaged = R"({"flows": {"a": {"state": "untrusted", "source": "import")";
    write_bytes(trust_path, damaged);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(flow_trust::mark_untrusted_before_writing(trust_path, "b", "rest", "{}"));
    auto const said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("hỏng, coi như rỗng"), std::string::npos) << said;

    // The new file holds what was known then, as before; what the damaged one held is still there to recover.
    auto const copies = corrupt_copies_beside(trust_path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(file_text(copies.front()), damaged);
    EXPECT_NE(trust_text().find("\"b\""), std::string::npos);

    // Only a damaged file is kept aside: the next change reads the new one.
    ASSERT_TRUE(flow_trust::mark_untrusted_before_writing(trust_path, "c", "rest", "{}"));
    EXPECT_EQ(corrupt_copies_beside(trust_path).size(), 1u);
    EXPECT_NE(trust_text().find("\"b\""), std::string::npos);
}
