#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "flows/flow_trust.h"
#include "state/stale_temporaries.h"
#include "store/install_manifest.h"
#include "support/state_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

struct NameCase {
    char const* name;
    bool temporary;
};

constexpr NameCase NAME_CASES[] = {
    { ".quorvex-settings.json.tmp-AbCd_-0123456", false }, // 13 random characters
    { ".quorvex-settings.json.tmp-AbCd_-012345", true },
    { ".chat-ask.json.tmp-zzzzzzzzzzzz", true },
    { ".x.tmp-000000000000", true },
    { "..tmp-000000000000", false }, // no file name before the mark
    { "quorvex-settings.json.tmp-AbCd_-012345", false }, // the shared writer's names start with a dot
    { ".quorvex-settings.json.tmp-AbCd+/012345", false },
    { ".quorvex-settings.json.bak-AbCd_-012345", false },
    { "flow-trust.json.tmp-AbCd_-012345", true },
    { "flow-trust.json.tmp-short", false },
    { "store-installed.json.tmp", true },
    { "store-installed.json.tmp-AbCd_-012345", false },
    { "quorvex-settings.json", false },
    { "notes.tmp", false },
    { "", false },
};

TEST(StaleTemporaries, RecognisesOnlyTheNamesOurWritersGive)
{
    for (auto const& entry : NAME_CASES)
        EXPECT_EQ(state::is_stale_temporary_name(entry.name), entry.temporary) << entry.name;
}

// The names the writers really use, seen as they are created, so that the clean-up cannot drift away from them.
TEST(StaleTemporaries, TheWritersTemporaryNamesAreRecognised)
{
    TempDir folder;
    int const watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(), IN_CREATE), 0);

    ASSERT_TRUE(write_file_atomic(folder / "quorvex-settings.json", "{}"));
    ASSERT_TRUE(write_private_file_atomic(folder / "runtime.json", "{}"));
    ASSERT_TRUE(flow_trust::write_trust_atomic(folder / "flow-trust.json", TrustFile {}));
    ASSERT_TRUE(store::write_manifest_atomic(folder / "store-installed.json", store::Manifest {}));

    std::vector<std::string> created;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* cursor = buffer; cursor < buffer + length;) {
            auto const* event = reinterpret_cast<inotify_event const*>(cursor);
            if (event->len > 0)
                created.emplace_back(event->name);
            cursor += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);

    std::vector<std::string> temporaries;
    for (auto const& name : created) {
        if (name != "quorvex-settings.json" && name != "runtime.json" && name != "flow-trust.json"
            && name != "store-installed.json")
            temporaries.push_back(name);
    }
    EXPECT_EQ(temporaries.size(), 4u) << ::testing::PrintToString(created);
    for (auto const& name : temporaries)
        EXPECT_TRUE(state::is_stale_temporary_name(name)) << name;
}

class StaleTemporariesAtStart : public StateFixture {
};

TEST_F(StaleTemporariesAtStart, StartUpRemovesWhatKilledSavesLeftAndNothingElse)
{
    auto const data = app_data_dir();
    auto const flows = data / "flows";
    auto const edits = data / "flows-edits" / "chat-ask";
    std::string const whole_settings = R"({"headless_mode": true})";
    write_text(settings_path(), whole_settings);
    // What four killed saves left: partial and complete copies under random names.
    write_text(data / ".quorvex-settings.json.tmp-AAAAAAAAAAAA", std::string(40'000, '{'));
    write_text(data / ".quorvex-settings.json.tmp-BBBBBBBBBBBB", whole_settings);
    write_text(data / "flow-trust.json.tmp-CCCCCCCCCCCC", "{\"ver");
    write_text(data / "store-installed.json.tmp", "{");
    write_text(flows / ".chat-ask.json.tmp-DDDDDDDDDDDD", "{\"id\": ");
    write_text(edits / (".0123.json.tmp-EEEEEEEEEEEE"), "");
    // The user's own files and folders, some with names close to ours.
    write_text(flows / "chat-ask.json", "{}");
    write_text(flows / "draft.json.tmp-FFFFFFFFFFFF", "mine");
    write_text(data / "notes.tmp", "mine");
    fs::create_directories(data / ".folder.tmp-GGGGGGGGGGGG");
    fs::create_symlink(flows / "chat-ask.json", flows / ".link.json.tmp-HHHHHHHHHHHH");

    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->headless_mode().snapshot().value_or(false), true);

    std::vector<std::string> left;
    for (auto const& entry : fs::recursive_directory_iterator(data))
        left.push_back(fs::relative(entry.path(), data).string());
    std::sort(left.begin(), left.end());
    for (auto const* gone : { ".quorvex-settings.json.tmp-AAAAAAAAAAAA", ".quorvex-settings.json.tmp-BBBBBBBBBBBB",
             "flow-trust.json.tmp-CCCCCCCCCCCC", "store-installed.json.tmp", "flows/.chat-ask.json.tmp-DDDDDDDDDDDD",
             "flows/.link.json.tmp-HHHHHHHHHHHH", "flows-edits/chat-ask/.0123.json.tmp-EEEEEEEEEEEE" })
        EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
    for (auto const* kept : { "quorvex-settings.json", "flows/chat-ask.json", "flows/draft.json.tmp-FFFFFFFFFFFF",
             "notes.tmp", ".folder.tmp-GGGGGGGGGGGG" })
        EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
    EXPECT_EQ(read_text(flows / "chat-ask.json"), "{}");
}

}
