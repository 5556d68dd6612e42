#pragma once

// Calls made at the same moment from many threads, for races between callers of one operation.

#include <cstddef>
#include <latch>
#include <thread>
#include <type_traits>
#include <vector>

// Calls `call(index)` for every index below `count`, each on a thread of its own, all released together once
// every thread stands ready, and answers what each call gave, in index order.
template<typename Call>
auto calls_at_once(int count, Call const& call)
{
    std::vector<std::invoke_result_t<Call const&, int>> answers(static_cast<std::size_t>(count));
    std::latch start(count);
    {
        std::vector<std::jthread> callers;
        for (int index = 0; index < count; ++index) {
            callers.emplace_back([&, index] {
                start.arrive_and_wait();
                answers[static_cast<std::size_t>(index)] = call(index);
            });
        }
    }
    return answers;
}
