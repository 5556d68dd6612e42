#pragma once

// A seam in the calls that give a written file its final name: renameat2 and link, which create_file_exclusive
// uses to name a file without replacing another, and rename, which every atomic writer uses. The test program
// that includes this header defines those three functions itself, so the application's code in it calls these
// rather than the C library's; each passes the call on to the system unless a test asks otherwise:
// - NamingCallsMissing makes renameat2 and link fail as a file system without them answers (VirtualBox's shared
//   folders: EINVAL and EPERM; some FUSE file systems: ENOSYS or EOPNOTSUPP), since no such file system is here;
// - AfterNaming runs a test's hook right after a call has given a file its name, so that a test can look at the
//   folders at exactly that moment (or end a child process there, as a kill would).
//
// NOTE: Include it from exactly one source file of a test program: it defines the functions.

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace naming_calls {

// The errors a file system without the calls answers: one for renameat2 with RENAME_NOREPLACE, one for link
// (0 for a file system that has links).
struct Missing {
    int rename_error { 0 };
    int link_error { 0 };
};

inline std::atomic<Missing const*> g_missing { nullptr };
// Called with the new path after a successful rename, renameat2 or link.
inline std::atomic<std::function<void(char const* named)> const*> g_after_naming { nullptr };

inline void after_naming(char const* named)
{
    if (auto const* hook = g_after_naming.load())
        (*hook)(named);
}

}

// While it lives, renameat2 (asked not to replace) and link fail as they do on a file system that lacks them.
class NamingCallsMissing {
public:
    explicit NamingCallsMissing(int rename_error, int link_error)
        : m_missing { rename_error, link_error }
    {
        naming_calls::g_missing.store(&m_missing);
    }
    ~NamingCallsMissing() { naming_calls::g_missing.store(nullptr); }
    NamingCallsMissing(NamingCallsMissing const&) = delete;
    NamingCallsMissing& operator=(NamingCallsMissing const&) = delete;

private:
    naming_calls::Missing m_missing;
};

// While it lives, `hook` runs right after each call that gives a file its name, with that name.
class AfterNaming {
public:
    explicit AfterNaming(std::function<void(char const* named)> hook)
        : m_hook(std::move(hook))
    {
        naming_calls::g_after_naming.store(&m_hook);
    }
    ~AfterNaming() { naming_calls::g_after_naming.store(nullptr); }
    AfterNaming(AfterNaming const&) = delete;
    AfterNaming& operator=(AfterNaming const&) = delete;

private:
    std::function<void(char const* named)> m_hook;
};

extern "C" int renameat2(int from_folder, char const* from, int to_folder, char const* to, unsigned flags) noexcept
{
    if (auto const* missing = naming_calls::g_missing.load(); missing && (flags & RENAME_NOREPLACE) != 0) {
        errno = missing->rename_error;
        return -1;
    }
    int const result = static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
    if (result == 0)
        naming_calls::after_naming(to);
    return result;
}

extern "C" int link(char const* from, char const* to) noexcept
{
    if (auto const* missing = naming_calls::g_missing.load(); missing && missing->link_error != 0) {
        errno = missing->link_error;
        return -1;
    }
    int const result = static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
    if (result == 0)
        naming_calls::after_naming(to);
    return result;
}

extern "C" int rename(char const* from, char const* to) noexcept
{
    int const result = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
    if (result == 0)
        naming_calls::after_naming(to);
    return result;
}
