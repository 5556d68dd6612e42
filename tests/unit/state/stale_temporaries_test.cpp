#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "flows/flow_trust.h"
#include "net/spool_file.h"
#include "state/stale_temporaries.h"
#include "store/install_manifest.h"
#include "support/naming_calls.h"
#include "support/state_fixture.h"

using namespace zolta;
namespace fs = std::filesystem;

namespace {

using Writer = state::OurTemporaryName::Writer;

struct NameCase {
    char const* name;
    std::optional<Writer> writer;
    pid_t process { 0 };
};

NameCase const NAME_CASES[] = {
    { ".quorvex-settings.json.tmp-4242-AbCd_-012345", Writer::Named, 4242 },
    { ".x.tmp-1-000000000000", Writer::Named, 1 },
    { ".a.tmp-5.tmp-77-AbCd_-012345", Writer::Named, 77 }, // the target's own name holds the mark
    { "flow-trust.json.tmp-4242-AbCd_-012345", Writer::Named, 4242 },
    { ".x.tmp-0-AbCd_-012345", std::nullopt }, // no process has id 0
    { ".x.tmp-042-AbCd_-012345", std::nullopt },
    { ".x.tmp-12a-AbCd_-012345", std::nullopt },
    { ".x.tmp-99999999999-AbCd_-012345", std::nullopt },
    { ".x.tmp--AbCd_-012345", std::nullopt },
    { ".x.tmp-4242AbCd_-012345", std::nullopt },
    { ".quorvex-settings.json.tmp-AbCd_-0123456", std::nullopt }, // 13 random characters
    { ".quorvex-settings.json.tmp-AbCd_-012345", Writer::Unnamed },
    { ".chat-ask.json.tmp-zzzzzzzzzzzz", Writer::Unnamed },
    { ".x.tmp-000000000000", Writer::Unnamed },
    { ".x.tmp-12-456789012", Writer::Unnamed }, // an older random part that starts like a process id
    { "..tmp-000000000000", std::nullopt }, // no file name before the mark
    { "..tmp-4242-000000000000", std::nullopt },
    { "quorvex-settings.json.tmp-AbCd_-012345", std::nullopt }, // the shared writer's names start with a dot
    { ".quorvex-settings.json.tmp-AbCd+/012345", std::nullopt },
    { ".quorvex-settings.json.bak-AbCd_-012345", std::nullopt },
    { "flow-trust.json.tmp-AbCd_-012345", Writer::Unnamed },
    { "flow-trust.json.tmp-short", std::nullopt },
    { "store-installed.json.tmp", Writer::Manifest },
    { ".chat-ask.json.claim", Writer::Claim },
    { ".claim", std::nullopt }, // no file name before the suffix
    { "chat-ask.json.claim", std::nullopt }, // a claim's name starts with a dot
    { ".chat-ask.json.claim.json", std::nullopt },
    { "store-installed.json.tmp-AbCd_-012345", std::nullopt },
    { "quorvex-settings.json", std::nullopt },
    { "notes.tmp", std::nullopt },
    { "", std::nullopt },
};

TEST(StaleTemporaries, RecognisesOnlyTheNamesOurWritersGiveAndReadsTheirWriter)
{
    for (auto const& entry : NAME_CASES) {
        auto name = state::our_temporary_name(entry.name);
        EXPECT_EQ(state::is_stale_temporary_name(entry.name), entry.writer.has_value()) << entry.name;
        ASSERT_EQ(name.has_value(), entry.writer.has_value()) << entry.name;
        if (!name)
            continue;
        EXPECT_EQ(name->writer, *entry.writer) << entry.name;
        EXPECT_EQ(name->process, entry.process) << entry.name;
    }
}

// A process of the test's own that lives until the test ends, or one that has already ended.
class OwnerProcess {
public:
    enum class State { Living, Gone };

    explicit OwnerProcess(State state)
    {
        int ends[2];
        if (::pipe(ends) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ends[1]);
            char byte;
            // Waits until the test closes its end (or ends), then leaves at once.
            (void)!::read(ends[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ends[0]);
        m_release = ends[1];
        if (state == State::Gone)
            reap();
    }

    ~OwnerProcess() { reap(); }

    pid_t pid() const { return m_pid; }

private:
    void reap()
    {
        if (m_release >= 0)
            ::close(std::exchange(m_release, -1));
        if (m_reaped || m_pid <= 0)
            return;
        ::waitpid(m_pid, nullptr, 0);
        m_reaped = true;
    }

    pid_t m_pid { -1 };
    int m_release { -1 };
    bool m_reaped { false };
};

TEST(StaleTemporaries, OnlyTemporariesNoSaveCanStillWriteMayGo)
{
    OwnerProcess living(OwnerProcess::State::Living);
    OwnerProcess gone(OwnerProcess::State::Gone);
    ASSERT_GT(living.pid(), 0);
    ASSERT_GT(gone.pid(), 0);
    using namespace std::chrono_literals;
    struct Case {
        state::OurTemporaryName name;
        std::chrono::seconds age;
        bool may_remove;
    };
    Case const cases[] = {
        { { Writer::Named, living.pid() }, 0s, false },
        { { Writer::Named, living.pid() }, 3600s, false },
        { { Writer::Named, ::getpid() }, 3600s, false },
        { { Writer::Named, gone.pid() }, 0s, true },
        { { Writer::Manifest }, 0s, true },
        { { Writer::Claim }, 0s, true },
        { { Writer::Unnamed }, 0s, false },
        { { Writer::Unnamed }, 59s, false },
        { { Writer::Unnamed }, -3600s, false }, // written "in the future": the clock went back
        { { Writer::Unnamed }, 60s, true },
    };
    for (auto const& entry : cases) {
        EXPECT_EQ(state::may_remove_temporary(entry.name, entry.age), entry.may_remove)
            << static_cast<int>(entry.name.writer) << " " << entry.name.process << " " << entry.age.count();
    }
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
    ASSERT_TRUE(net::SpoolFile::create(folder.path()));
    {
        // A new name claimed where the file system has neither a rename that refuses to replace nor links.
        NamingCallsMissing const missing(EINVAL, EPERM);
        ASSERT_EQ(create_file_exclusive(folder / "new.json", "{}"), NewFile::Created);
    }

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
            && name != "store-installed.json" && name != "new.json")
            temporaries.push_back(name);
    }
    EXPECT_EQ(temporaries.size(), 7u) << ::testing::PrintToString(created);
    for (auto const& name : temporaries) {
        auto recognised = state::our_temporary_name(name);
        ASSERT_TRUE(recognised) << name;
        // Every writer but the manifest's and the claim's, whose names are fixed, names its temporary after its
        // process.
        if (recognised->writer != Writer::Manifest && recognised->writer != Writer::Claim) {
            EXPECT_EQ(recognised->process, ::getpid()) << name;
        }
    }
}

class StaleTemporariesAtStart : public StateFixture {
};

// What saves killed before their rename left, and what saves still under way in another process hold, when the
// application starts.
TEST_F(StaleTemporariesAtStart, StartUpRemovesWhatKilledSavesLeftAndNothingElse)
{
    OwnerProcess saving(OwnerProcess::State::Living);
    OwnerProcess killed(OwnerProcess::State::Gone);
    ASSERT_GT(saving.pid(), 0);
    ASSERT_GT(killed.pid(), 0);
    auto const of = [](pid_t process, char const* random) { return fmt::format("{}-{}", process, random); };

    auto const data = app_data_dir();
    auto const flows = data / "flows";
    auto const edits = data / "flows-edits" / "chat-ask";
    std::string const whole_settings = R"({"headless_mode": true})";
    write_text(settings_path(), whole_settings);
    // What killed saves left: partial and complete copies, named for a process that is gone.
    std::vector<std::string> const gone {
        ".quorvex-settings.json.tmp-" + of(killed.pid(), "AAAAAAAAAAAA"),
        ".quorvex-settings.json.tmp-" + of(killed.pid(), "BBBBBBBBBBBB"),
        "flow-trust.json.tmp-" + of(killed.pid(), "CCCCCCCCCCCC"),
        "store-installed.json.tmp",
        "flows/.chat-ask.json.tmp-" + of(killed.pid(), "DDDDDDDDDDDD"),
        "flows-edits/chat-ask/.0123.json.tmp-" + of(killed.pid(), "EEEEEEEEEEEE"),
        "flows/.link.json.tmp-" + of(killed.pid(), "HHHHHHHHHHHH"),
        // An older version's, untouched for two minutes.
        ".quorvex-settings.json.tmp-IIIIIIIIIIII",
        // A request body the server was writing as it arrived.
        "incoming/.body.tmp-" + of(killed.pid(), "NNNNNNNNNNNN"),
        // The claim of a new flow id on a file system without links, left by a killed import.
        "flows/.chat-ask-import.json.claim",
        // A store install's copy of the flow it was replacing.
        "flows-backup/.chat-ask--1.0.0--1797514490.json.tmp-" + of(killed.pid(), "PPPPPPPPPPPP"),
    };
    write_text(data / gone[0], std::string(40'000, '{'));
    write_text(data / gone[1], whole_settings);
    write_text(data / gone[2], "{\"ver");
    write_text(data / gone[3], "{");
    write_text(data / gone[4], "{\"id\": ");
    write_text(data / gone[5], "");
    fs::create_symlink(flows / "chat-ask.json", data / gone[6]);
    write_text(data / gone[7], "{");
    write_text(data / gone[8], "--boundary\r\nContent-Disp");
    write_text(data / gone[9], "");
    write_text(data / gone[10], "{\"id\": \"chat");
    fs::last_write_time(data / gone[7], fs::file_time_type::clock::now() - std::chrono::minutes(2));

    // Saves under way in a process that lives, and an older version's save of a moment ago.
    std::vector<std::string> const under_way {
        ".quorvex-settings.json.tmp-" + of(saving.pid(), "JJJJJJJJJJJJ"),
        "flow-trust.json.tmp-" + of(saving.pid(), "KKKKKKKKKKKK"),
        "flows/.chat-ask.json.tmp-" + of(saving.pid(), "LLLLLLLLLLLL"),
        ".quorvex-settings.json.tmp-MMMMMMMMMMMM",
        "incoming/.body.tmp-" + of(saving.pid(), "OOOOOOOOOOOO"),
    };
    for (auto const& name : under_way)
        write_text(data / name, "{\"partial");
    fs::last_write_time(data / under_way[0], fs::file_time_type::clock::now() - std::chrono::hours(2));
    // The user's own files and folders, some with names close to ours.
    std::vector<std::string> const users { "flows/chat-ask.json", "flows/draft.json.tmp-FFFFFFFFFFFF", "notes.tmp",
        ".folder.tmp-GGGGGGGGGGGG" };
    write_text(flows / "chat-ask.json", "{}");
    write_text(flows / "draft.json.tmp-FFFFFFFFFFFF", "mine");
    write_text(data / "notes.tmp", "mine");
    fs::create_directories(data / ".folder.tmp-GGGGGGGGGGGG");

    auto state = create_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->headless_mode().snapshot().value_or(false), true);

    for (auto const& name : gone)
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
    for (auto const& name : under_way)
        EXPECT_EQ(read_text(data / name), "{\"partial") << name;
    for (auto const& name : users)
        EXPECT_TRUE(fs::exists(data / name)) << name;
    EXPECT_EQ(read_text(flows / "chat-ask.json"), "{}");
}

}
