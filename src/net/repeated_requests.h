#pragma once

// The marks that the test programs put on their requests (the header REPEAT_MARK_HEADER, the same on each try of
// one request), remembered by the servers of test builds and the stand-ins: a test client whose connection closed
// before any answer sends its request again only with the same mark, and a server that received it before says so
// (409, with the header's value "repeated") instead of carrying it out again. A retry can then never hide a
// request carried out twice. Requests without the mark are not looked at.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zolta::net {

inline constexpr std::string_view REPEAT_MARK_HEADER = "x-zolta-test-request";
inline constexpr std::string_view REPEATED = "repeated";

class RepeatedRequests {
public:
    static constexpr std::size_t MAX_MARKS = 4096;

    // Whether a request with this mark came before; remembers it. The oldest marks go first past MAX_MARKS.
    bool seen_before(std::string_view mark);

private:
    std::mutex m_mutex;
    std::unordered_set<std::string> m_marks;
    std::deque<std::string> m_order;
};

}
