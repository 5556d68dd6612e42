#include "net/reader_backlog.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/statvfs.h>

#include "core/files.h"

namespace zolta::net {

namespace {

// The free space of the file system that holds `folder`, for a process without special rights.
Result<std::uint64_t> free_space(std::filesystem::path const& folder)
{
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0)
        return fail(os_error_text(errno));
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

}

// A file written for a reader and the room it holds on disk, given back as the file goes.
struct ReaderBacklog::KeptFile {
    KeptFile(std::shared_ptr<ReaderBacklog> owner, std::shared_ptr<SpoolFile> spool_file)
        : backlog(std::move(owner))
        , file(std::move(spool_file))
        , bytes(file->size())
    {
    }

    ~KeptFile()
    {
        // The file is removed before its room counts as free.
        file.reset();
        backlog->give_back_written(bytes);
    }

    KeptFile(KeptFile const&) = delete;
    KeptFile& operator=(KeptFile const&) = delete;

    std::shared_ptr<ReaderBacklog> backlog;
    std::shared_ptr<SpoolFile> file;
    std::uint64_t bytes;
};

// The count of one shared text, given back when the last handle for it goes.
struct ReaderBacklog::SharedText {
    SharedText(ReaderBacklog& owner, std::string const* shared_text, std::uint64_t size)
        : backlog(owner)
        , text(shared_text)
        , bytes(size)
    {
        backlog.add_memory(bytes);
    }

    ~SharedText()
    {
        backlog.remove_memory(bytes);
        std::lock_guard lock(backlog.m_mutex);
        // A newer entry for a text at the same address is not this one's to remove.
        if (auto found = backlog.m_texts.find(text); found != backlog.m_texts.end() && found->second.expired())
            backlog.m_texts.erase(found);
    }

    SharedText(SharedText const&) = delete;
    SharedText& operator=(SharedText const&) = delete;

    ReaderBacklog& backlog;
    std::string const* text;
    std::uint64_t bytes;
};

ReaderBacklog::ReaderBacklog(ReaderBacklogLimits limits)
    : m_limits(limits)
{
}

ReaderBacklogLimits ReaderBacklog::limits() const
{
    std::lock_guard lock(m_mutex);
    return m_limits;
}

void ReaderBacklog::set_limits(ReaderBacklogLimits limits)
{
    std::lock_guard lock(m_mutex);
    m_limits = limits;
    m_disk_refused = false;
}

ReaderBacklog::Figures ReaderBacklog::figures() const
{
    std::lock_guard lock(m_mutex);
    return { .in_memory = m_in_memory.load(), .on_disk = m_on_disk };
}

void ReaderBacklog::add_memory(std::uint64_t bytes)
{
    m_in_memory.fetch_add(bytes);
}

void ReaderBacklog::remove_memory(std::uint64_t bytes)
{
    m_in_memory.fetch_sub(bytes);
}

std::shared_ptr<void> ReaderBacklog::hold_text(std::shared_ptr<std::string const> const& text)
{
    std::shared_ptr<SharedText> held;
    {
        std::lock_guard lock(m_mutex);
        auto& entry = m_texts[text.get()];
        held = entry.lock();
        if (!held) {
            // NOTE: The count is made under the lock, so that two holders of a new text never both count it; its
            // end takes the lock only after it has let go of its count.
            held = std::make_shared<SharedText>(*this, text.get(), text->size());
            entry = held;
        }
    }
    // The handle keeps the text too: an address counted stays that text's while anyone counts it.
    return std::shared_ptr<void>(std::make_shared<std::pair<std::shared_ptr<SharedText>, std::shared_ptr<std::string const>>>(std::move(held), text));
}

bool ReaderBacklog::memory_share_taken() const
{
    std::lock_guard lock(m_mutex);
    return m_in_memory.load() >= m_limits.memory_bytes;
}

bool ReaderBacklog::full() const
{
    std::lock_guard lock(m_mutex);
    auto const in_memory = m_in_memory.load();
    if (in_memory >= m_limits.memory_bytes + m_limits.disk_bytes)
        return true;
    return in_memory >= m_limits.memory_bytes && (m_disk_refused || m_on_disk >= m_limits.disk_bytes);
}

bool ReaderBacklog::take_disk(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    if (m_on_disk + bytes > m_limits.disk_bytes) {
        m_disk_refused = true;
        return false;
    }
    m_on_disk += bytes;
    m_unwritten += bytes;
    return true;
}

void ReaderBacklog::give_back_disk(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_on_disk -= std::min(m_on_disk, bytes);
    m_unwritten -= std::min(m_unwritten, bytes);
}

void ReaderBacklog::give_back_written(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_on_disk -= std::min(m_on_disk, bytes);
    // Room that a file held is free again: the disk may take more. (Room taken and given back unwritten tells
    // nothing new: it was never written, and the floor may still refuse it.)
    m_disk_refused = false;
}

Result<bool> ReaderBacklog::keeps_floor(std::filesystem::path const& folder)
{
    auto const free = TRY(free_space(folder));
    std::lock_guard lock(m_mutex);
    // What the other writers under way will write counts as written already.
    bool const keeps = free >= m_limits.keep_free_bytes + m_unwritten;
    m_disk_refused = !keeps;
    return keeps;
}

std::shared_ptr<SpoolFile> ReaderBacklog::keep_written(std::shared_ptr<SpoolFile> file)
{
    {
        std::lock_guard lock(m_mutex);
        m_unwritten -= std::min(m_unwritten, file->size());
    }
    auto kept = std::make_shared<KeptFile>(shared_from_this(), std::move(file));
    return std::shared_ptr<SpoolFile>(kept, kept->file.get());
}

Result<std::shared_ptr<SpoolFile>> ReaderBacklog::keep_on_disk(std::filesystem::path const& folder, std::string_view text)
{
    if (!take_disk(text.size()))
        return fail("no room on disk for what waits for readers");
    // The room goes back unless a file holds it.
    auto written = [&]() -> Result<std::shared_ptr<SpoolFile>> {
        TRY(make_directories(folder, FileMode::Private));
        if (!TRY(keeps_floor(folder)))
            return fail("the disk keeps too little free space for what waits for readers");
        auto file = TRY(SpoolFile::create(folder));
        TRY(file->append(text));
        return file;
    }();
    if (!written) {
        give_back_disk(text.size());
        return fail(std::move(written).error());
    }
    return keep_written(std::move(*written));
}

std::shared_ptr<ReaderBacklog> const& process_reader_backlog()
{
    static auto const backlog = std::make_shared<ReaderBacklog>();
    return backlog;
}

ReaderMemory::ReaderMemory(std::shared_ptr<ReaderBacklog> backlog)
    : m_backlog(std::move(backlog))
{
}

ReaderMemory::~ReaderMemory()
{
    set(0);
}

void ReaderMemory::set(std::uint64_t bytes)
{
    if (bytes > m_bytes)
        m_backlog->add_memory(bytes - m_bytes);
    else if (bytes < m_bytes)
        m_backlog->remove_memory(m_bytes - bytes);
    m_bytes = bytes;
}

}
