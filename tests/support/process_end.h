#pragma once

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// Waits for a process that need not be our child to end (a zombie counts as ended): a process descriptor
// becomes readable when it does. A process that is already gone answers at once.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit)
{
    int const process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return errno == ESRCH;
    pollfd ended { .fd = process, .events = POLLIN, .revents = 0 };
    int ready = 0;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(process);
    return ready > 0;
}
