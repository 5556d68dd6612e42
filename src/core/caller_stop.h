#pragma once

// The stop of the caller that the work on this thread answers: a page's command whose page may close, a client's
// request whose client may go. Whoever runs a call for a caller that can go away sets it for the time the call
// runs (CallerStopScope); work that waits on the caller's behalf (for memory to read a document, say) ends its wait
// once it is requested, since nobody waits for the answer any more. Unset, it never stops.

#include <stop_token>

namespace zolta {

std::stop_token caller_stop();

// Makes `stop` the thread's caller stop while it lives, and the earlier one again after.
class CallerStopScope {
public:
    explicit CallerStopScope(std::stop_token stop);
    ~CallerStopScope();

    CallerStopScope(CallerStopScope const&) = delete;
    CallerStopScope& operator=(CallerStopScope const&) = delete;

private:
    std::stop_token m_earlier;
};

}
