#pragma once

// The memory account of the request that a thread is handling, so that what a handler makes of a request (the
// values of the document its body holds) counts beside the body itself. The server sets it for the time a
// handler runs; the readers of request documents charge what they build to it.

#include <cstddef>

namespace zolta {

class RequestMemory {
public:
    virtual ~RequestMemory() = default;
    // `bytes` more for the request, until its handler is done. What a small document takes (`small`) is always
    // granted at once, only counted, as a small body is; otherwise this waits for room while the server's
    // requests hold all they may, and answers false when none came in time: nothing is taken then.
    virtual bool take(std::size_t bytes, bool small) = 0;
};

// The account of the request this thread is handling, or null.
RequestMemory* current_request_memory();

// Makes `memory` the thread's account for its lifetime, and the earlier one again after.
class RequestMemoryScope {
public:
    explicit RequestMemoryScope(RequestMemory* memory);
    ~RequestMemoryScope();

    RequestMemoryScope(RequestMemoryScope const&) = delete;
    RequestMemoryScope& operator=(RequestMemoryScope const&) = delete;

private:
    RequestMemory* m_earlier;
};

}
