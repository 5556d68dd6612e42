#pragma once

// The highest resident memory of a process from now on, for the figures taken at the peak of a load.

#include <atomic>
#include <thread>

#include <sys/types.h>

namespace zolta::bench {

// Watches from its construction: the kernel's own mark, set back then, and a look every 10 ms besides (for a
// kernel without the mark).
class PeakResident {
public:
    explicit PeakResident(pid_t pid);

    double peak_mb();

private:
    long status_kb(char const* key) const;
    void note(long kb);

    pid_t m_pid;
    std::atomic<long> m_peak_kb { 0 };
    std::jthread m_watch;
};

}
