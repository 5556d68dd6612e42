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
// some, one holder past the limit at a time, callers that find no room waiting in line (first come first served,
// growing holders first) for as long as their own call lasts, no wait once the application stops; and the readers
// of outside files charging it as they read.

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

// A holder whose call for room runs on a thread of its own, so that the test can tell whether it was let in.
class WaitingHolder {
public:
    WaitingHolder(DocumentBudget& budget, std::size_t bytes, std::size_t held_first = 0)
        : m_memory(budget)
    {
        if (held_first > 0) {
            EXPECT_TRUE(m_memory.take(held_first, true));
        }
        auto const before = budget.waiting();
        m_taken = std::async(std::launch::async, [this, bytes] { return m_memory.take(bytes, false); });
        // In line once the budget counts one more waiter (or let in at once).
        while (budget.waiting() == before && m_taken.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
        }
    }

    bool let_in() { return m_taken.wait_for(LONG_WAIT) == std::future_status::ready && m_taken.get(); }
    bool still_waiting() const { return m_taken.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout; }
    DocumentMemory& memory() { return m_memory; }

private:
    DocumentMemory m_memory;
    std::future<bool> m_taken;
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
    // A budget of 10 MiB, asked by callers that do not wait.
    Case const cases[] = {
        { "room for it", 4 * MIB, false, 6 * MIB, false, true },
        { "no room, nobody past the limit: this one goes past", 8 * MIB, false, 6 * MIB, false, true },
        { "no room, another is past the limit", 12 * MIB, false, 1 * MIB, false, false },
        { "a small share is always granted", 12 * MIB, false, 1 * MIB, true, true },
        { "small shares fill the budget but put nobody past it", 12 * MIB, true, 6 * MIB, false, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        DocumentBudget budget({ .max_bytes = 10 * MIB });
        DocumentMemory other(budget);
        if (test.held_by_other > 10 * MIB && !test.other_small) {
            // Past the limit: take the limit's worth, then the rest past it.
            ASSERT_TRUE(other.take(10 * MIB, false));
            ASSERT_TRUE(other.take(test.held_by_other - 10 * MIB, false));
        } else {
            ASSERT_TRUE(other.take(test.held_by_other, test.other_small));
        }
        DocumentMemory mine(budget, RoomWait::Never);
        EXPECT_EQ(mine.take(test.wanted, test.small), test.granted);
        EXPECT_EQ(mine.held(), test.granted ? test.wanted : 0);
        EXPECT_EQ(budget.held(), test.held_by_other + mine.held());
    }
}

TEST(DocumentMemory, AHolderThatFindsNoRoomWaitsAsLongAsItsCallUntilRoomComesBack)
{
    ExitStopForTest exit;
    DocumentBudget budget({ .max_bytes = 10 * MIB });
    auto first = std::make_unique<DocumentMemory>(budget);
    ASSERT_TRUE(first->take(20 * MIB, false));

    // Room comes back, however long it takes: the waiting holder is let in, never refused.
    WaitingHolder second(budget, 5 * MIB);
    EXPECT_TRUE(second.still_waiting()) << "taken while another held past the limit";
    first.reset();
    EXPECT_TRUE(second.let_in());
    EXPECT_EQ(budget.held(), 5 * MIB);

    // The caller's own call ends: its stop, or its deadline. Refused then, with nothing taken.
    DocumentMemory third(budget);
    ASSERT_TRUE(third.take(20 * MIB, false));
    std::stop_source gone;
    DocumentMemory stopped(budget);
    stopped.set_deadline(RoomDeadline { .stop = gone.get_token() });
    auto refused = std::async(std::launch::async, [&] { return stopped.take(5 * MIB, false); });
    EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gone.request_stop();
    EXPECT_FALSE(refused.get());
    DocumentMemory late(budget);
    late.set_deadline(RoomDeadline { .until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20) });
    EXPECT_FALSE(late.take(5 * MIB, false));
    EXPECT_EQ(late.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);

    // The application stops: the wait ends at once, refused, and so does any later one.
    DocumentMemory fourth(budget);
    auto ended = std::async(std::launch::async, [&] { return fourth.take(5 * MIB, false); });
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    exit.request();
    EXPECT_FALSE(ended.get());
    EXPECT_FALSE(fourth.take(5 * MIB, false));
    EXPECT_TRUE(fourth.take(MIB, true)) << "a small share needs no wait";
    EXPECT_EQ(budget.held(), 25 * MIB + MIB);
}

TEST(DocumentMemory, WaitersAreLetInInTheirOrderGrowingHoldersFirst)
{
    // Each round: a holder past the limit of 10 MiB; three callers that each want 3 MiB wait in line; the holder
    // lets go of enough that the first fits and the second may go past the limit: the third stays in line. Many
    // rounds, so that callers woken all at once in any order would show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        DocumentBudget budget({ .max_bytes = 10 * MIB });
        DocumentMemory past(budget);
        ASSERT_TRUE(past.take(12 * MIB, false));
        bool const growing_last = round % 2 == 1;
        WaitingHolder first(budget, 3 * MIB);
        WaitingHolder second(budget, 3 * MIB);
        // In odd rounds the last comes as a holder that grows: it goes ahead of the two that hold nothing yet.
        WaitingHolder third(budget, 3 * MIB, growing_last ? MIB : 0);
        ASSERT_EQ(budget.waiting(), 3u);
        past.give_back(6 * MIB);
        WaitingHolder* const left_in_line = growing_last ? &second : &third;
        for (auto* holder : { &first, &second, &third }) {
            if (holder != left_in_line) {
                EXPECT_TRUE(holder->let_in());
            }
        }
        EXPECT_TRUE(left_in_line->still_waiting());
        EXPECT_EQ(budget.waiting(), 1u);
        // The one past the limit lets go: the last in line goes in.
        (growing_last ? third : second).memory().give_back(3 * MIB);
        EXPECT_TRUE(left_in_line->let_in());
        past.give_back(6 * MIB);
    }
}

TEST(DocumentMemory, ScopesJoinTheAccountOpenOnTheirThreadAndGiveItBackAtTheEnd)
{
    DocumentBudget budget({ .max_bytes = 10 * MIB });
    {
        DocumentMemoryScope outer(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Never, budget);
        EXPECT_EQ(current_document_memory(), &outer.memory());
        EXPECT_EQ(current_request_memory(), &outer.memory());
        ASSERT_TRUE(charge_document_memory(3 * MIB, false));
        {
            // One caller is one holder: a scope opened within joins it, so it never waits for itself.
            DocumentMemoryScope inner(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Never, budget);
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
    DocumentBudget budget({ .max_bytes = 10 * MIB });
    {
        DocumentMemoryScope reading(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Never, budget);
        auto read = read_outside_file(path, 8 * MIB);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), text.size());
        EXPECT_GE(reading.memory().held(), text.size());
    }
    EXPECT_EQ(budget.held(), 0u);

    DocumentMemory other(budget);
    ASSERT_TRUE(other.take(12 * MIB, false));
    {
        DocumentMemoryScope reading(DocumentMemoryScope::Nesting::JoinOpen, RoomWait::Never, budget);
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
