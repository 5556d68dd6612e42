/*
 * Tracks a process's peak resident memory from two sources, a sampling thread and the kernel's
 * high-water mark, which both feed one atomic maximum through note.
 */
#include "support/peak_resident.h"

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace zolta::bench {

PeakResident::PeakResident(pid_t pid)
    : m_pid(pid)
{
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
    m_watch = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            note(status_kb("VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

double PeakResident::peak_mb()
{
    note(status_kb("VmHWM"));
    return static_cast<double>(m_peak_kb.load()) / 1024.0;
}

long PeakResident::status_kb(char const* key) const
{
    std::ifstream status(fmt::format("/proc/{}/status", m_pid));
    std::string const prefix = std::string(key) + ":";
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the blanks after the colon and stops before the unit.
        if (line.starts_with(prefix))
            return std::stol(line.substr(prefix.size()));
    }
    // A missing key or an ended process gives 0, which never raises the peak.
    return 0;
}

void PeakResident::note(long kb)
{
    auto seen = m_peak_kb.load();
    // A failed exchange reloads `seen`, so a higher value from the other thread is not
    // overwritten.
    while (kb > seen && !m_peak_kb.compare_exchange_weak(seen, kb)) {
    }
}

}
