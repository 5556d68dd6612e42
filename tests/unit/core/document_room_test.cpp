#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include "core/document_room.h"
#include "core/exit_stop.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// Admission at the door: small rooms pass at once, medium and large ones each wait in a line of their own, first come
// first served, for as long as their caller is there; a room larger than its share takes it alone; what a room gives
// back lets the next in.

namespace {

constexpr std::size_t MIB_OF_ROOM = 1024 * 1024;
// With a budget of 64 MiB: medium rooms up to 8 MiB share 16 MiB, large rooms share 48 MiB.
constexpr std::size_t BUDGET = 64 * MIB_OF_ROOM;

class ExitForRoomTests {
public:
    ExitForRoomTests() { set_exit_stop(m_stop.get_token()); }
    ~ExitForRoomTests() { set_exit_stop({}); }
    void request() { m_stop.request_stop(); }

private:
    std::stop_source m_stop;
};

// One operation at the door on a thread of its own, so that the test can tell whether it was let in.
class Arrival {
public:
    Arrival(DocumentDoor& door, std::size_t bytes, Caller caller = {})
        : m_door(door)
    {
        auto const before = door.waiting();
        m_room = std::async(std::launch::async, [&door, bytes, caller] { return door.admit(bytes, caller); });
        // In line once the door counts one more waiter (or let in at once).
        while (door.waiting() == before && m_room.wait_for(1ms) == std::future_status::timeout) {
        }
    }

    bool waiting() const { return m_room.wait_for(0ms) == std::future_status::timeout; }
    Result<DocumentRoom> outcome()
    {
        EXPECT_EQ(m_room.wait_for(EVENT_PATIENCE), std::future_status::ready);
        return m_room.get();
    }

private:
    DocumentDoor& m_door;
    std::future<Result<DocumentRoom>> m_room;
};

DocumentRoom admitted(DocumentDoor& door, std::size_t bytes)
{
    auto room = door.admit(bytes, Caller { .until = std::chrono::steady_clock::now() });
    EXPECT_TRUE(room) << bytes;
    return room ? std::move(*room) : DocumentRoom();
}

}

TEST(DocumentRoom, EachSizeWaitsInItsOwnLineAndSmallRoomsNeverWait)
{
    DocumentDoor door(BUDGET);
    // The large share is full and a large room waits behind it.
    auto large = admitted(door, 48 * MIB_OF_ROOM);
    Arrival large_waiting(door, 10 * MIB_OF_ROOM);
    ASSERT_TRUE(large_waiting.waiting());

    // A medium room is not held up behind them, nor a small one.
    auto medium = admitted(door, 8 * MIB_OF_ROOM);
    auto second_medium = admitted(door, 8 * MIB_OF_ROOM);
    for (int small = 0; small < 40; ++small)
        EXPECT_TRUE(door.admit_now(SMALL_ROOM_BYTES)) << "small rooms pass even past the whole budget";

    // The medium share is full now: the next medium room waits for one of them, not for the large ones.
    Arrival medium_waiting(door, 4 * MIB_OF_ROOM);
    EXPECT_TRUE(medium_waiting.waiting());
    medium.release();
    EXPECT_TRUE(medium_waiting.outcome());
    EXPECT_TRUE(large_waiting.waiting());

    large.release();
    EXPECT_TRUE(large_waiting.outcome());
}

TEST(DocumentRoom, FirstComeFirstServedWithinALine)
{
    DocumentDoor door(BUDGET);
    auto held = admitted(door, 30 * MIB_OF_ROOM);
    Arrival first(door, 20 * MIB_OF_ROOM);
    // 9 MiB would fit beside what is held, but the first in line goes first.
    Arrival second(door, 9 * MIB_OF_ROOM);
    EXPECT_TRUE(first.waiting());
    EXPECT_TRUE(second.waiting());
    EXPECT_FALSE(door.admit_now(9 * MIB_OF_ROOM)) << "no room is let in ahead of those waiting";

    held.release();
    auto first_room = first.outcome();
    auto second_room = second.outcome();
    ASSERT_TRUE(first_room);
    ASSERT_TRUE(second_room);
    EXPECT_EQ(door.held(), 29 * MIB_OF_ROOM);
}

TEST(DocumentRoom, ARoomLargerThanItsShareTakesItAlone)
{
    DocumentDoor door(BUDGET);
    auto medium = admitted(door, 8 * MIB_OF_ROOM);
    // Larger than the whole budget: let in while the large share holds nothing.
    auto whole = admitted(door, 200 * MIB_OF_ROOM);
    EXPECT_EQ(door.held(), 208 * MIB_OF_ROOM);
    Arrival next(door, 10 * MIB_OF_ROOM);
    EXPECT_TRUE(next.waiting());
    whole.release();
    EXPECT_TRUE(next.outcome());
    // What is held stays within the medium share plus the large share or the one room larger than it.
    EXPECT_LE(door.take_peak(), BUDGET / MEDIUM_ROOMS_SHARE_PART + 200 * MIB_OF_ROOM);
}

TEST(DocumentRoom, AWaitEndsWithItsCallerAndThoseBehindGoOn)
{
    DocumentDoor door(BUDGET);
    auto held = admitted(door, 38 * MIB_OF_ROOM);

    struct Case {
        char const* name;
        bool stop_caller;
        bool deadline;
        bool exit;
        std::string_view refusal;
    };
    for (auto const& tried : {
             Case { "the caller goes", true, false, false, NO_ROOM_FOR_DOCUMENT },
             Case { "the call's deadline passes", false, true, false, NO_ROOM_FOR_DOCUMENT },
             Case { "the application stops", false, false, true, APPLICATION_STOPPING },
         }) {
        SCOPED_TRACE(tried.name);
        ExitForRoomTests exit;
        std::stop_source caller;
        auto const until = tried.deadline ? std::chrono::steady_clock::now() + 200ms
                                          : std::chrono::steady_clock::time_point::max();
        Arrival leaving(door, 30 * MIB_OF_ROOM, Caller { .gone = caller.get_token(), .until = until });
        // One that would fit once the first has gone stands behind it.
        Arrival behind(door, 8 * MIB_OF_ROOM + 1);
        ASSERT_TRUE(leaving.waiting());
        if (tried.stop_caller)
            caller.request_stop();
        if (tried.exit)
            exit.request();
        auto refused = leaving.outcome();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), tried.refusal);
        auto next = behind.outcome();
        if (tried.exit) {
            EXPECT_FALSE(next) << "nobody is let in once the application stops";
            continue;
        }
        EXPECT_TRUE(next) << "the place given up lets the next one in at once";
    }
    // A caller gone before it comes is not let in either.
    std::stop_source gone;
    gone.request_stop();
    EXPECT_FALSE(door.admit(SMALL_ROOM_BYTES, Caller { .gone = gone.get_token() }));
}

TEST(DocumentRoom, WhatARoomGivesBackLetsTheNextIn)
{
    DocumentDoor door(BUDGET);
    auto room = admitted(door, 48 * MIB_OF_ROOM);
    Arrival next(door, 20 * MIB_OF_ROOM);
    room.shrink_to(30 * MIB_OF_ROOM);
    EXPECT_TRUE(next.waiting()) << "30 + 20 MiB do not fit in the large share";
    room.shrink_to(28 * MIB_OF_ROOM);
    auto next_room = next.outcome();
    EXPECT_TRUE(next_room);
    EXPECT_EQ(door.held(), 48 * MIB_OF_ROOM);

    // Moved rooms give back once, from where they end up.
    DocumentRoom moved = std::move(room);
    EXPECT_EQ(room.bytes(), 0u);
    moved = DocumentRoom();
    EXPECT_EQ(door.held(), 20 * MIB_OF_ROOM);
}

TEST(DocumentRoom, ALoopNeverWaits)
{
    DocumentDoor door(BUDGET);
    auto held = admitted(door, 48 * MIB_OF_ROOM);
    EXPECT_FALSE(door.admit_now(9 * MIB_OF_ROOM));
    EXPECT_EQ(door.held(), 48 * MIB_OF_ROOM) << "nothing is taken by a room that was not let in";
    auto medium = door.admit_now(8 * MIB_OF_ROOM);
    ASSERT_TRUE(medium);
    EXPECT_EQ(medium->bytes(), 8 * MIB_OF_ROOM);
}
