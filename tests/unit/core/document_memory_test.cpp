#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <fcntl.h>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/outside_file.h"
#include "json/strict_json.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// The budget that every document from outside is charged to: small shares always granted, room while there is
// some, one holder past the limit at a time, a brief wait and then "try again later", no wait once the
// application stops; and the readers of outside files charging it as they read.

namespace {

constexpr std::size_t MIB = 1024 * 1024;

// A wait the tests never expect to end by itself: only room coming back, or the exit, ends it.
constexpr auto LONG_WAIT = std::chrono::milliseconds(static_cast<long>(60'000 * TIMING_SLACK));

// A file that says nothing of its size and reads on: the kernel's page map, opened as it is, since the openers
// refuse the kernel's files.
OutsideFile page_map()
{
    return OutsideFile { .fd = UniqueFd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) };
}

class ExitStopForTest {
public:
    ExitStopForTest() { set_exit_stop(m_stop.get_token()); }
    ~ExitStopForTest() { set_exit_stop({}); }
    void request() { m_stop.request_stop(); }

private:
    std::stop_source m_stop;
};

}

TEST(DocumentMemory, TheRuleOfTheBudget)
{
    struct Case {
        std::string_view name;
        // What another holder already took, and whether that took it past the limit.
        std::size_t held_by_other;
        bool other_small;
        std::size_t wanted;
        bool small;
        bool granted;
    };
    // A budget of 10 MiB that refuses at once when it has no room.
    Case const cases[] = {
        { "room for it", 4 * MIB, false, 6 * MIB, false, true },
        { "no room, nobody past the limit: this one goes past", 8 * MIB, false, 6 * MIB, false, true },
        { "no room, another is past the limit", 12 * MIB, false, 1 * MIB, false, false },
        { "a small share is always granted", 12 * MIB, false, 1 * MIB, true, true },
        { "small shares fill the budget but put nobody past it", 12 * MIB, true, 6 * MIB, false, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        DocumentBudget budget({ .max_bytes = 10 * MIB, .wait = 0ms });
        DocumentMemory other(budget);
        if (test.held_by_other > 10 * MIB && !test.other_small) {
            // Past the limit: take the limit's worth, then the rest past it.
            ASSERT_TRUE(other.take(10 * MIB, false));
            ASSERT_TRUE(other.take(test.held_by_other - 10 * MIB, false));
        } else {
            ASSERT_TRUE(other.take(test.held_by_other, test.other_small));
        }
        DocumentMemory mine(budget);
        EXPECT_EQ(mine.take(test.wanted, test.small), test.granted);
        EXPECT_EQ(mine.held(), test.granted ? test.wanted : 0);
        EXPECT_EQ(budget.held(), test.held_by_other + mine.held());
    }
}

TEST(DocumentMemory, AHolderThatFindsNoRoomWaitsUntilRoomComesBackOrTheExitOrItsTime)
{
    ExitStopForTest exit;
    DocumentBudget budget({ .max_bytes = 10 * MIB, .wait = LONG_WAIT });
    auto first = std::make_unique<DocumentMemory>(budget);
    ASSERT_TRUE(first->take(20 * MIB, false));

    // Room comes back: the waiting holder is let in.
    DocumentMemory second(budget);
    auto waiting = std::async(std::launch::async, [&] { return second.take(5 * MIB, false); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "taken while another held past the limit";
    first.reset();
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(budget.held(), 5 * MIB);

    // The application stops: the wait ends at once, refused, and so does any later one.
    DocumentMemory third(budget);
    ASSERT_TRUE(third.take(20 * MIB, false));
    DocumentMemory fourth(budget);
    auto stopped = std::async(std::launch::async, [&] { return fourth.take(5 * MIB, false); });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    exit.request();
    EXPECT_FALSE(stopped.get());
    EXPECT_FALSE(fourth.take(5 * MIB, false));
    EXPECT_TRUE(fourth.take(MIB, true)) << "a small share needs no wait";

    // Its time passes: refused, with nothing taken.
    DocumentBudget brief({ .max_bytes = 10 * MIB, .wait = 20ms });
    DocumentMemory holder(brief);
    ASSERT_TRUE(holder.take(20 * MIB, false));
    DocumentMemory late(brief);
    EXPECT_FALSE(late.take(5 * MIB, false));
    EXPECT_EQ(late.held(), 0u);
    EXPECT_EQ(brief.held(), 20 * MIB);
}

TEST(DocumentMemory, ScopesJoinTheAccountOpenOnTheirThreadAndGiveItBackAtTheEnd)
{
    DocumentBudget budget({ .max_bytes = 10 * MIB, .wait = 0ms });
    {
        DocumentMemoryScope outer(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Briefly, budget);
        EXPECT_EQ(current_document_memory(), &outer.memory());
        EXPECT_EQ(current_request_memory(), &outer.memory());
        ASSERT_TRUE(charge_document_memory(3 * MIB, false));
        {
            // One caller is one holder: a scope opened within joins it, so it never waits for itself.
            DocumentMemoryScope inner(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Briefly, budget);
            EXPECT_EQ(&inner.memory(), &outer.memory());
            ASSERT_TRUE(charge_document_memory(20 * MIB, false));
        }
        EXPECT_EQ(budget.held(), 23 * MIB);
        {
            // A line of a stream is let go at its end whatever the caller holds.
            DocumentMemoryScope line(DocumentMemoryScope::Nesting::OwnAccount, RoomWait::Never, budget);
            EXPECT_NE(&line.memory(), &outer.memory());
            EXPECT_TRUE(charge_document_memory(MIB, true));
            EXPECT_FALSE(charge_document_memory(5 * MIB, false)) << "past the limit twice";
            EXPECT_EQ(budget.held(), 24 * MIB);
        }
        EXPECT_EQ(budget.held(), 23 * MIB);
        EXPECT_EQ(current_document_memory(), &outer.memory());
    }
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(current_document_memory(), nullptr);
    EXPECT_EQ(current_request_memory(), nullptr);
    // Without an account, nothing is charged and nothing refused.
    EXPECT_TRUE(charge_document_memory(100 * MIB, false));
}

TEST(DocumentMemory, AnOutsideFileIsChargedAsItIsReadAndRefusedWhenNoRoomComes)
{
    TempDir dir;
    auto const path = dir / "document";
    std::string const text(6 * MIB, 'x');
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(file);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    DocumentBudget budget({ .max_bytes = 10 * MIB, .wait = 0ms });
    {
        DocumentMemoryScope reading(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Briefly, budget);
        auto read = read_outside_file(path, 8 * MIB);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), text.size());
        EXPECT_GE(reading.memory().held(), text.size());
    }
    EXPECT_EQ(budget.held(), 0u);

    DocumentMemory other(budget);
    ASSERT_TRUE(other.take(12 * MIB, false));
    {
        DocumentMemoryScope reading(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Briefly, budget);
        auto refused = read_outside_file(path, 8 * MIB);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), NO_DOCUMENT_MEMORY);
        // A file that says nothing of its size is charged as it grows, and refused as soon as no room comes.
        auto pseudo = read_opened_file(page_map(), 8 * MIB);
        ASSERT_FALSE(pseudo);
        EXPECT_EQ(pseudo.error(), NO_DOCUMENT_MEMORY);
        EXPECT_LE(reading.memory().held(), SMALL_DOCUMENT_BYTES);
    }
}

TEST(DocumentMemory, AReadAndAParseEndOnceTheApplicationStops)
{
    // Steps with long texts: few values, each long to read.
    std::string document = "[";
    for (int index = 0; index < 64; ++index)
        document += (index ? ",\"" : "\"") + std::string(64 * 1024, 'x') + "\"";
    document += "]";
    ExitStopForTest exit;
    ASSERT_TRUE(json::parse_request_json(document, json::DuplicateKeys::Refuse));
    exit.request();
    auto read = read_opened_file(page_map(), 8 * MIB);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), APPLICATION_STOPPING);
    auto parsed = json::parse_request_json(document, json::DuplicateKeys::Refuse);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), APPLICATION_STOPPING);
    // A small document is read before the stop is looked at: nothing is gained by refusing it.
    EXPECT_TRUE(json::parse_request_json(R"({"id":"small"})", json::DuplicateKeys::Refuse));
}
