#pragma once

// What waits in the process for the clients that read it: the answers every server has made and not sent yet (in
// memory, or in the files of a server's spool of slow answers), the run outputs kept on disk until they are
// answered, and the texts that several answers share (counted once, whoever holds them). A client that reads
// slowly, but reads, is closed by no idle rule, so without a bound what waits for such clients grows with their
// number.
//
// One bound covers all of it, on every server: READER_BACKLOG_LIMITS, in two shares. Memory made for a reader is
// counted, never refused (it is made already); once the memory share is taken, an answer that its client reads
// slowly goes to a spool file as soon as it is seen to be slow, whatever its size. Files take the disk share, and
// none is written that would leave its file system less free than the floor. Once the memory share is taken and
// the disk takes no more (its share is taken, or the floor is reached), the whole bound is reached: the servers
// refuse new work with 503 until readers have taken enough, and answer only what costs nothing (health).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/spool_file.h"

namespace zolta::net {

struct ReaderBacklogLimits {
    // What may wait in memory before answers read slowly go to disk.
    std::uint64_t memory_bytes { 0 };
    // What may wait on disk besides.
    std::uint64_t disk_bytes { 0 };
    // The free space that no file of the backlog may take from the file system it is written to.
    std::uint64_t keep_free_bytes { 0 };
};

// The bound over what waits for readers in the process. It is stated here only; bench/README.md quotes it. The
// memory share holds a few hundred ordinary answers of a few megabytes read at once; the disk share is what the
// spool has always held; the floor leaves the application's own files (settings, flows, trust) room to be saved.
inline constexpr ReaderBacklogLimits READER_BACKLOG_LIMITS {
    .memory_bytes = 128ull * 1024 * 1024,
    .disk_bytes = 512ull * 1024 * 1024,
    .keep_free_bytes = 1024ull * 1024 * 1024,
};

// The text of the refusal of new work once the whole bound is reached.
inline constexpr std::string_view READERS_BACKLOG_FULL = "Too many answers wait for their readers; try again shortly";

class ReaderBacklog : public std::enable_shared_from_this<ReaderBacklog> {
public:
    explicit ReaderBacklog(ReaderBacklogLimits limits = READER_BACKLOG_LIMITS);

    ReaderBacklog(ReaderBacklog const&) = delete;
    ReaderBacklog& operator=(ReaderBacklog const&) = delete;

    ReaderBacklogLimits limits() const;
    // Changes the bound from now on; what waits already stays counted (tests use a small one).
    void set_limits(ReaderBacklogLimits limits);

    // What waits now, in memory and on disk (files written and room taken for files being written).
    struct Figures {
        std::uint64_t in_memory { 0 };
        std::uint64_t on_disk { 0 };
    };
    Figures figures() const;

    // Memory made for readers: counted at once, never refused.
    void add_memory(std::uint64_t bytes);
    void remove_memory(std::uint64_t bytes);
    // A text that answers share, counted once while any of the handles taken for it lives.
    std::shared_ptr<void> hold_text(std::shared_ptr<std::string const> const& text);
    // The memory share is taken: an answer read slowly goes to disk, whatever its size.
    bool memory_share_taken() const;
    // The whole bound is reached: new work is refused.
    bool full() const;

    // Room on disk for `bytes` about to be written, within the disk share; false when it has none (nothing is
    // taken then). Room taken is given back by give_back_disk, or handed to a written file by keep_written.
    bool take_disk(std::uint64_t bytes);
    void give_back_disk(std::uint64_t bytes);
    // Whether the file system of `folder` keeps the floor once the room taken and not written yet is written; an
    // error when its free space cannot be read. A "no" counts as the disk taking no more until room is given back.
    Result<bool> keeps_floor(std::filesystem::path const& folder);
    // `file`, written within room taken for it, as a holder of that room: the file is removed and its room given
    // back when the last holder of what this answers lets it go.
    std::shared_ptr<SpoolFile> keep_written(std::shared_ptr<SpoolFile> file);

    // A file of `text` in `folder` (made private when missing), under the disk share and the floor, for a reader to
    // be sent later: its room is given back when its last holder lets it go. An error when the bound or the floor
    // has no room for it, or it could not be written.
    Result<std::shared_ptr<SpoolFile>> keep_on_disk(std::filesystem::path const& folder, std::string_view text);

private:
    struct SharedText;
    struct KeptFile;
    // A kept file's room, once the file is gone.
    void give_back_written(std::uint64_t bytes);

    mutable std::mutex m_mutex;
    ReaderBacklogLimits m_limits;
    std::atomic<std::uint64_t> m_in_memory { 0 };
    // Written files and room taken for files, of which `m_unwritten` is not written yet.
    std::uint64_t m_on_disk { 0 };
    std::uint64_t m_unwritten { 0 };
    // The disk took no more when last asked (its share or the floor), and no room came back since.
    bool m_disk_refused { false };
    std::map<std::string const*, std::weak_ptr<SharedText>> m_texts;
};

// The process's backlog, which every server and every run output kept for a reader come under unless told
// otherwise.
std::shared_ptr<ReaderBacklog> const& process_reader_backlog();

// A count of memory made for readers, held by one owner (an answer on its connection) and set to what it holds
// now; given back when it goes.
class ReaderMemory {
public:
    explicit ReaderMemory(std::shared_ptr<ReaderBacklog> backlog);
    ~ReaderMemory();
    ReaderMemory(ReaderMemory const&) = delete;
    ReaderMemory& operator=(ReaderMemory const&) = delete;

    void set(std::uint64_t bytes);
    std::uint64_t bytes() const { return m_bytes; }

private:
    std::shared_ptr<ReaderBacklog> m_backlog;
    std::uint64_t m_bytes { 0 };
};

}
