#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <fcntl.h>

#include "core/caller_stop.h"
#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "core/outside_file.h"
#include "json/strict_json.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// The budget that every document from outside is charged to: a caller's small share always granted, room while
// there is some, one caller past the limit at a time whichever of its accounts holds what it took, callers that find
// no room waiting in line (first come first served, growing holders first) for as long as their own call lasts or
// until they go, answered at once where nothing may wait, no wait once the application stops; and the readers of
// outside files charging it as they read.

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
            EXPECT_EQ(m_memory.take(held_first, RoomWait::Counted), Room::Granted);
        }
        auto const before = budget.waiting();
        m_taken = std::async(std::launch::async, [this, bytes] { return granted(m_memory.take(bytes, RoomWait::AsLongAsTheCall)); });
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
        // What another caller already holds, taken in claims of at most the limit (the second goes past it).
        std::size_t held_by_other;
        // What this caller holds already, and what it asks for more.
        std::size_t held_first;
        std::size_t wanted;
        RoomWait wait;
        Room answer;
    };
    // A budget of 10 MiB.
    Case const cases[] = {
        { "room for it", 4 * MIB, 0, 6 * MIB, RoomWait::Never, Room::Granted },
        { "no room, nobody past the limit: this one goes past", 8 * MIB, 0, 6 * MIB, RoomWait::Never, Room::Granted },
        { "no room, another is past the limit: not now", 12 * MIB, 0, 3 * MIB, RoomWait::Never, Room::NotNow },
        { "a caller's small share is always granted", 12 * MIB, 0, MIB, RoomWait::Never, Room::Granted },
        { "a caller's small share is its first bytes, not each claim", 12 * MIB, 2 * MIB, MIB, RoomWait::Never, Room::NotNow },
        { "small shares fill the budget but put nobody past it", 2 * MIB, 0, 9 * MIB, RoomWait::Never, Room::Granted },
        { "a counted charge is granted whatever is held", 12 * MIB, 0, 5 * MIB, RoomWait::Counted, Room::Granted },
        { "a call that may wait and whose call has ended", 12 * MIB, 0, 3 * MIB, RoomWait::AsLongAsTheCall, Room::CallEnded },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        DocumentBudget budget({ .max_bytes = 10 * MIB });
        DocumentMemory other(budget);
        for (std::size_t taken = 0; taken < test.held_by_other;) {
            auto const claim = std::min(test.held_by_other - taken, 10 * MIB);
            ASSERT_EQ(other.take(claim, RoomWait::Never), Room::Granted);
            taken += claim;
        }
        DocumentMemory mine(budget, RoomDeadline { .until = std::chrono::steady_clock::now() });
        if (test.held_first > 0) {
            ASSERT_EQ(mine.take(test.held_first, RoomWait::Counted), Room::Granted);
        }
        EXPECT_EQ(mine.take(test.wanted, test.wait), test.answer);
        EXPECT_EQ(mine.held(), test.held_first + (granted(test.answer) ? test.wanted : 0));
        EXPECT_EQ(budget.held(), test.held_by_other + mine.held());
        EXPECT_EQ(budget.waiting(), 0u);
    }
}

TEST(DocumentMemory, ACallerIsOneHolderWhicheverOfItsAccountsHoldsWhatItTook)
{
    struct Case {
        std::string_view name;
        // What the caller past the limit does with what it took past it, before another caller asks for room.
        std::function<void(DocumentMemory& line, DocumentMemory& kept)> then;
        // Whether the other caller may then go past the limit too.
        bool another_may_pass;
    };
    Case const cases[] = {
        { "it keeps it on the account that took it", [](DocumentMemory&, DocumentMemory&) {}, false },
        { "it hands it all to another of its accounts, and the first holds nothing more",
            [](DocumentMemory& line, DocumentMemory& kept) { line.hand_over(line.held(), kept); }, false },
        { "another of its accounts takes more, and the first lets go of all it held",
            [](DocumentMemory& line, DocumentMemory& kept) {
                ASSERT_EQ(kept.take(3 * MIB, RoomWait::Never), Room::Granted);
                line.give_back(line.held());
            },
            false },
        { "it lets go of all of it, on every account",
            [](DocumentMemory& line, DocumentMemory& kept) {
                line.hand_over(MIB, kept);
                line.give_back(line.held());
                kept.give_back(kept.held());
            },
            true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        DocumentBudget budget({ .max_bytes = 10 * MIB });
        DocumentMemory holding(budget);
        ASSERT_EQ(holding.take(8 * MIB, RoomWait::Never), Room::Granted);
        DocumentMemory line(budget);
        DocumentMemory kept(DocumentMemory::SameCaller {}, &line);
        ASSERT_EQ(line.take(6 * MIB, RoomWait::Never), Room::Granted);
        ASSERT_TRUE(line.past_limit());
        test.then(line, kept);
        DocumentMemory another(budget);
        EXPECT_EQ(another.take(6 * MIB, RoomWait::Never) == Room::Granted, test.another_may_pass);
        // Whatever many callers ask: the budget holds its limit and what the one holder took past it.
        EXPECT_LE(budget.held(), 10 * MIB + 6 * MIB + 3 * MIB);
    }
}

TEST(DocumentMemory, ACountedChargeThatTakesTheBudgetPastItsLimitPutsItsCallerPastIt)
{
    // Memory made already (a body on its way to the worker) is counted, never refused: when it takes the budget
    // past its limit, its caller is the one past it, and nobody else may go past until it is back within it.
    DocumentBudget budget({ .max_bytes = 10 * MIB });
    DocumentMemory holding(budget);
    ASSERT_EQ(holding.take(8 * MIB, RoomWait::Never), Room::Granted);
    DocumentMemory made(budget);
    ASSERT_EQ(made.take(5 * MIB, RoomWait::Counted), Room::Granted);
    EXPECT_TRUE(made.past_limit());
    DocumentMemory another(budget);
    EXPECT_EQ(another.take(3 * MIB, RoomWait::Never), Room::NotNow) << "a second caller went past the limit";
    // Another counted charge meanwhile is only counted: the first stays the one past the limit.
    DocumentMemory also_made(budget);
    ASSERT_EQ(also_made.take(3 * MIB, RoomWait::Counted), Room::Granted);
    EXPECT_TRUE(made.past_limit());
    EXPECT_FALSE(also_made.past_limit());
    made.give_back(made.held());
    also_made.give_back(also_made.held());
    EXPECT_FALSE(made.past_limit());
    EXPECT_EQ(another.take(3 * MIB, RoomWait::Never), Room::Granted);
}

TEST(DocumentMemory, AHolderThatFindsNoRoomWaitsAsLongAsItsCallUntilRoomComesBack)
{
    ExitStopForTest exit;
    DocumentBudget budget({ .max_bytes = 10 * MIB });
    auto first = std::make_unique<DocumentMemory>(budget);
    ASSERT_EQ(first->take(20 * MIB, RoomWait::Never), Room::Granted);

    // Room comes back, however long it takes: the waiting holder is let in, never refused.
    WaitingHolder second(budget, 5 * MIB);
    EXPECT_TRUE(second.still_waiting()) << "taken while another held past the limit";
    first.reset();
    EXPECT_TRUE(second.let_in());
    EXPECT_EQ(budget.held(), 5 * MIB);

    // The caller goes, or its call's deadline passes: it leaves the line at once, refused, with nothing taken, and
    // the one behind it goes in its place.
    DocumentMemory third(budget);
    ASSERT_EQ(third.take(20 * MIB, RoomWait::Never), Room::Granted);
    std::stop_source gone;
    DocumentMemory stopped(budget, RoomDeadline { .stop = gone.get_token() });
    auto refused = std::async(std::launch::async, [&] { return stopped.take(5 * MIB, RoomWait::AsLongAsTheCall); });
    while (budget.waiting() == 0 && refused.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
    }
    EXPECT_EQ(budget.waiting(), 1u);
    gone.request_stop();
    EXPECT_EQ(refused.get(), Room::CallerGone);
    EXPECT_EQ(budget.waiting(), 0u);
    DocumentMemory late(budget, RoomDeadline { .until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20) });
    EXPECT_EQ(late.take(5 * MIB, RoomWait::AsLongAsTheCall), Room::CallEnded);
    EXPECT_EQ(late.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);

    // The application stops: the wait ends at once, told so rather than that no memory is free, and so does any
    // later one.
    DocumentMemory fourth(budget);
    auto ended = std::async(std::launch::async, [&] { return fourth.take(5 * MIB, RoomWait::AsLongAsTheCall); });
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    exit.request();
    EXPECT_EQ(ended.get(), Room::Stopping);
    EXPECT_EQ(room_refusal(Room::Stopping), APPLICATION_STOPPING);
    EXPECT_EQ(fourth.take(5 * MIB, RoomWait::AsLongAsTheCall), Room::Stopping);
    EXPECT_EQ(fourth.take(MIB, RoomWait::AsLongAsTheCall), Room::Granted) << "a small share needs no wait";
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
        ASSERT_EQ(past.take(12 * MIB, RoomWait::Never), Room::Granted);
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

TEST(DocumentMemory, MediumDocumentsGoBesideTheLineWithinTheirShare)
{
    // A budget of 80 MiB: a holder of at most 10 MiB takes room beside the line while such holders hold at most
    // 20 MiB together, so that a small read never waits behind large documents; past that share it waits in line.
    DocumentBudget budget({ .max_bytes = 80 * MIB });
    DocumentMemory large(budget);
    ASSERT_EQ(large.take(100 * MIB, RoomWait::Never), Room::Granted);
    WaitingHolder waiting_large(budget, 30 * MIB);
    ASSERT_TRUE(waiting_large.still_waiting());

    DocumentMemory first(budget);
    DocumentMemory second(budget);
    EXPECT_EQ(first.take(8 * MIB, RoomWait::Never), Room::Granted) << "a medium read waited behind large ones";
    EXPECT_EQ(second.take(8 * MIB, RoomWait::Never), Room::Granted);
    DocumentMemory third(budget);
    EXPECT_EQ(third.take(8 * MIB, RoomWait::Never), Room::NotNow) << "the medium share went past its bound";
    EXPECT_EQ(second.take(4 * MIB, RoomWait::Never), Room::NotNow) << "a holder grew past a medium document beside the line";
    EXPECT_EQ(budget.held(), 116 * MIB);

    // One that finds the share full waits, and goes in as soon as the share has room, ahead of the large one.
    WaitingHolder third_waits(budget, 8 * MIB);
    EXPECT_TRUE(third_waits.still_waiting());
    first.give_back(first.held());
    EXPECT_TRUE(third_waits.let_in());
    EXPECT_TRUE(waiting_large.still_waiting());
    large.give_back(large.held());
    EXPECT_TRUE(waiting_large.let_in());
}

TEST(DocumentMemory, ScopesJoinTheAccountOpenOnTheirThreadChargeAsTheySayAndGiveItBackAtTheEnd)
{
    DocumentBudget budget({ .max_bytes = 10 * MIB });
    DocumentMemory other(budget);
    {
        DocumentMemoryScope outer(RoomWait::Never, {}, budget);
        EXPECT_EQ(current_document_memory(), &outer.memory());
        EXPECT_EQ(current_request_memory(), &outer.memory());
        ASSERT_EQ(charge_document_memory(3 * MIB), Room::Granted);
        {
            // One caller is one holder: a scope opened within joins it, so it never waits for itself.
            DocumentMemoryScope inner(RoomWait::Never, {}, budget);
            EXPECT_EQ(&inner.memory(), &outer.memory());
            ASSERT_EQ(charge_document_memory(20 * MIB), Room::Granted);
        }
        EXPECT_EQ(budget.held(), 23 * MIB);
        ASSERT_EQ(other.take(MIB, RoomWait::Never), Room::Granted);
        EXPECT_EQ(other.take(2 * MIB, RoomWait::Never), Room::NotNow) << "past the limit twice";
        {
            // Under a lock nothing waits: what is read there is counted.
            DocumentMemoryScope counted(other, RoomWait::Counted);
            EXPECT_EQ(charge_document_memory(2 * MIB), Room::Granted);
            EXPECT_EQ(current_room_wait(), RoomWait::Counted);
        }
        EXPECT_EQ(current_room_wait(), RoomWait::Never);
        EXPECT_EQ(current_document_memory(), &outer.memory());
    }
    EXPECT_EQ(budget.held(), 3 * MIB);
    EXPECT_EQ(current_document_memory(), nullptr);
    EXPECT_EQ(current_request_memory(), nullptr);
    // Without an account, nothing is charged and nothing refused.
    EXPECT_EQ(charge_document_memory(100 * MIB), Room::Granted);
}

TEST(DocumentMemory, AScopesWaitsEndWhenTheCallerOfTheThreadsCallGoes)
{
    DocumentBudget budget({ .max_bytes = 10 * MIB });
    DocumentMemory past(budget);
    ASSERT_EQ(past.take(12 * MIB, RoomWait::Never), Room::Granted);
    std::stop_source page;
    auto waited = std::async(std::launch::async, [&] {
        CallerStopScope const caller(page.get_token());
        DocumentMemoryScope memory(RoomWait::AsLongAsTheCall, {}, budget);
        return charge_document_memory(3 * MIB);
    });
    while (budget.waiting() == 0 && waited.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
    }
    page.request_stop();
    EXPECT_EQ(waited.get(), Room::CallerGone);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.held(), 12 * MIB);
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
        DocumentMemoryScope reading(RoomWait::Never, {}, budget);
        auto read = read_outside_file(path, 8 * MIB);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), text.size());
        EXPECT_GE(reading.memory().held(), text.size());
    }
    EXPECT_EQ(budget.held(), 0u);

    DocumentMemory other(budget);
    ASSERT_EQ(other.take(12 * MIB, RoomWait::Never), Room::Granted);
    {
        DocumentMemoryScope reading(RoomWait::AsLongAsTheCall, { .until = std::chrono::steady_clock::now() }, budget);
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
