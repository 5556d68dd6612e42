#pragma once

#include <csignal>

#include <sys/resource.h>

// While it lives, every write that would take a file of this process past `bytes` fails with EFBIG, the way a
// disk that fills up part way through a file fails it. Tests run as root, which no file mode stops, so this is
// how they make a write fail whoever runs them. SIGXFSZ, which would end the process, is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_saved;
        limited.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }

    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_saved_handler);
    }

    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;

    bool active() const { return m_active; }

private:
    rlimit m_saved {};
    void (*m_saved_handler)(int) { SIG_DFL };
    bool m_active { false };
};
