#pragma once

// The failures of the moment that a read of the application's own files can meet, each made for as long as the
// object lives: the exit has begun, the process has no file handle free, the documents' memory is taken. Nothing
// that meets one may take the file for empty.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/document_memory.h"
#include "core/exit_stop.h"

// The application's exit, begun.
class ExitBegun {
public:
    ExitBegun()
    {
        zolta::set_exit_stop(m_stop.get_token());
        m_stop.request_stop();
    }
    ~ExitBegun() { zolta::set_exit_stop({}); }
    ExitBegun(ExitBegun const&) = delete;
    ExitBegun& operator=(ExitBegun const&) = delete;

private:
    std::stop_source m_stop;
};

// The process's soft limit of open files lowered to the handles it has open, so that the next open fails with
// EMFILE; the limit comes back at the end.
class FullFileTable {
public:
    FullFileTable()
    {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &m_before), 0);
        // The lowest free handle is what the next open would get; a limit at it leaves none.
        int const lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowest_free, 0);
        ::close(lowest_free);
        rlimit full = m_before;
        full.rlim_cur = static_cast<rlim_t>(lowest_free);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    }
    ~FullFileTable() { ::setrlimit(RLIMIT_NOFILE, &m_before); }
    FullFileTable(FullFileTable const&) = delete;
    FullFileTable& operator=(FullFileTable const&) = delete;

private:
    rlimit m_before {};
};

// The process's documents' memory held by another reader past a small limit, so that a reading of more than
// zolta::SMALL_DOCUMENT_BYTES on a thread with a document account finds no room, and is refused at once.
class HeldBudget {
public:
    static constexpr std::size_t LIMIT_BYTES = 1024 * 1024;

    HeldBudget()
    {
        zolta::document_budget().set_limits({ .max_bytes = LIMIT_BYTES, .wait = std::chrono::milliseconds(0) });
        // A caller's first SMALL_DOCUMENT_BYTES are only counted; what it takes beyond them goes past the limit.
        EXPECT_EQ(m_other.take(zolta::SMALL_DOCUMENT_BYTES, zolta::RoomWait::Counted), zolta::Room::Granted);
        EXPECT_EQ(m_other.take(1, zolta::RoomWait::Never), zolta::Room::Granted) << "the other reader goes past the limit";
    }
    ~HeldBudget()
    {
        m_other.give_back(m_other.held());
        zolta::document_budget().set_limits({});
    }
    HeldBudget(HeldBudget const&) = delete;
    HeldBudget& operator=(HeldBudget const&) = delete;

private:
    zolta::DocumentMemory m_other;
};

// The three, by name, for a table of cases.
enum class PassingFailure {
    ExitBegun,
    FullFileTable,
    HeldBudget,
};

inline char const* passing_failure_name(PassingFailure failure)
{
    switch (failure) {
    case PassingFailure::ExitBegun:
        return "the exit has begun";
    case PassingFailure::FullFileTable:
        return "no file handle is free";
    case PassingFailure::HeldBudget:
        return "the documents' memory is taken";
    }
    return "";
}

// What the failure's own refusal says, as it shows in an error that carries it.
inline std::string passing_failure_words(PassingFailure failure)
{
    switch (failure) {
    case PassingFailure::ExitBegun:
        return std::string(zolta::APPLICATION_STOPPING);
    case PassingFailure::FullFileTable:
        return "(os error 24)";
    case PassingFailure::HeldBudget:
        return std::string(zolta::NO_DOCUMENT_MEMORY);
    }
    return "";
}

// Runs `action` while the failure holds.
template<typename Action>
void while_failing(PassingFailure failure, Action&& action)
{
    switch (failure) {
    case PassingFailure::ExitBegun: {
        ExitBegun exit;
        action();
        return;
    }
    case PassingFailure::FullFileTable: {
        FullFileTable table;
        action();
        return;
    }
    case PassingFailure::HeldBudget: {
        HeldBudget budget;
        action();
        return;
    }
    }
}
