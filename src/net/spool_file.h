#pragma once

// A request body that the server writes to a temporary file as it arrives instead of keeping it in memory
// (BodyAllowance::spool), and the way a route keeps a range of it as a file of its own; also a large part of an
// answer kept the same way until it is sent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "net/piece_source.h"

namespace zolta::net {

// A temporary file, removed when its last holder lets it go, whatever ended its request: the answer, a refusal,
// the client leaving, the server stopping. It is named as the application's atomic writers name theirs
// (".body" and temporary_name_suffix(), core/files.h), so that a start after a crash removes what a killed
// process left (state/stale_temporaries.h).
class SpoolFile {
public:
    // An empty file in `folder`, which is created (private to the user) when missing. Errors are the operating
    // system's text.
    static Result<std::shared_ptr<SpoolFile>> create(std::filesystem::path const& folder);
    ~SpoolFile();

    SpoolFile(SpoolFile const&) = delete;
    SpoolFile& operator=(SpoolFile const&) = delete;

    Result<void> append(std::string_view bytes);

    // Open for reading (pread) and writing.
    int descriptor() const { return m_fd.get(); }
    std::uint64_t size() const { return m_size; }
    std::filesystem::path const& path() const { return m_path; }

private:
    SpoolFile(std::filesystem::path path, UniqueFd fd);

    std::filesystem::path m_path;
    UniqueFd m_fd;
    std::uint64_t m_size { 0 };
};

// An answer's body made of texts in memory and ranges of spool files, one after another: a large part of an answer
// (a run's output, what a slow client has not read yet) waits on disk, not in memory, and is read a piece at a time
// as the answer goes out.
class SpooledSource final : public PieceSource {
public:
    // A text, or a range of a file.
    struct Part {
        std::shared_ptr<std::string const> text;
        std::shared_ptr<SpoolFile const> file;
        std::uint64_t first { 0 };
        std::uint64_t length { 0 };
    };

    explicit SpooledSource(std::vector<Part> parts);
    // A spool file's whole text between two texts of its own.
    SpooledSource(std::string before, std::shared_ptr<SpoolFile const> file, std::string after);

    std::uint64_t length() const override { return m_length; }
    Result<void> next(std::size_t count, std::string& target) override;

private:
    std::vector<Part> m_parts;
    std::uint64_t m_length { 0 };
    // The part being read and how much of it is read.
    std::size_t m_part { 0 };
    std::uint64_t m_offset { 0 };
};

// Reads up to `count` bytes at `offset` of `descriptor` into `into` (fewer only at the file's end). Errors are
// the operating system's text.
Result<void> read_at(int descriptor, std::uint64_t offset, std::size_t count, std::string& into);

// Puts `length` bytes of `source` from `offset` under `target` the way write_file_atomic (core/files.h) puts
// bytes there: into a temporary file beside the target, flushed, renamed over it, the folder flushed, so that
// no reader ever sees a partial file under the target's name. The bytes are copied inside the kernel (shared on
// file systems that can), never through this process's memory whole. The target's folder must exist; the file
// is 0644. Errors are the operating system's text.
Result<void> write_range_atomic(SpoolFile const& source, std::uint64_t offset, std::uint64_t length,
    std::filesystem::path const& target);

}
