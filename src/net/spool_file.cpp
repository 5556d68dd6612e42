/*
 * Keeps large bodies on disk and feeds them out again. A SpoolFile is filled through append and
 * shared by pointer; a SpooledSource strings texts and file ranges together and hands them out
 * through next, while write_range_atomic copies one range into a lasting file. Reads carry their
 * own offset, so they leave alone the position at which append writes, and several readers can
 * share one descriptor.
 */
#include "net/spool_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"

namespace zolta::net {

namespace fs = std::filesystem;

namespace {

// What one copy step moves when the kernel cannot copy between the two files itself.
constexpr std::size_t COPY_PIECE_BYTES = 256 * 1024;

// Copies the range from `from` to the end of `to`: in the kernel where it can, else through a small buffer.
Result<void> copy_range(int from, std::uint64_t offset, std::uint64_t length, int to)
{
    // The kernel call advances this through its pointer, while `to` moves by its own file
    // position. Both are therefore right at whatever point the loop changes over to the buffer.
    auto position = static_cast<off_t>(offset);
    bool in_kernel = true;
    std::string piece;
    while (length > 0) {
        // In the buffered case 600 KiB goes as 256, 256 and 88 KiB.
        auto const step = static_cast<std::size_t>(std::min<std::uint64_t>(length, in_kernel ? 1U << 30 : COPY_PIECE_BYTES));
        if (in_kernel) {
            auto const copied = ::copy_file_range(from, &position, to, nullptr, step, 0);
            if (copied > 0) {
                length -= static_cast<std::uint64_t>(copied);
                continue;
            }
            if (copied < 0 && errno == EINTR)
                continue;
            // Two file systems the kernel does not copy between, or a kernel without the call: the same through
            // this process, a piece at a time. A file that ended early is an error below.
            if (copied < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return fail(os_error_text(errno));
            // Also reached when the kernel copied 0 bytes. The switch is never undone, and the
            // copy resumes where the kernel stopped.
            in_kernel = false;
            continue;
        }
        TRY(read_at(from, static_cast<std::uint64_t>(position), step, piece));
        // Without this, a source shorter than the range would loop forever, since `length` would
        // stop shrinking.
        if (piece.empty())
            return fail(os_error_text(EIO));
        TRY(write_all(to, piece));
        position += static_cast<off_t>(piece.size());
        length -= piece.size();
    }
    return {};
}

}

SpoolFile::SpoolFile(fs::path path, UniqueFd fd)
    : m_path(std::move(path))
    , m_fd(std::move(fd))
{
}

Result<std::shared_ptr<SpoolFile>> SpoolFile::create(fs::path const& folder)
{
    TRY(make_directories(folder, FileMode::Private));
    auto path = folder / fmt::format(".body{}", temporary_name_suffix());
    // O_EXCL makes a name that already exists an error, so two spool files cannot share one.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open())
        return fail(os_error_text(errno));
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<SpoolFile>(new SpoolFile(std::move(path), std::move(fd)));
}

// The name goes first and the descriptor closes after the body, when m_fd is destroyed.
SpoolFile::~SpoolFile()
{
    ::unlink(m_path.c_str());
}

Result<void> SpoolFile::append(std::string_view bytes)
{
    TRY(write_all(m_fd.get(), bytes));
    // Counted only after the write succeeded, so size() never includes bytes of a failed append.
    m_size += bytes.size();
    return {};
}

SpooledSource::SpooledSource(std::vector<Part> parts)
    : m_parts(std::move(parts))
{
    // The total is fixed here and does not shrink as next releases parts.
    for (auto const& part : m_parts)
        m_length += part.length;
}

SpooledSource::SpooledSource(std::string before, std::shared_ptr<SpoolFile const> file, std::string after)
    : SpooledSource([&] {
        auto before_text = std::make_shared<std::string const>(std::move(before));
        auto after_text = std::make_shared<std::string const>(std::move(after));
        // Read before `file` is moved into its part below. It also fixes the range: bytes appended
        // later are not sent. `file` must not be null.
        auto const file_size = file->size();
        std::vector<Part> parts;
        parts.push_back({ .text = before_text, .file = nullptr, .first = 0, .length = before_text->size() });
        parts.push_back({ .text = nullptr, .file = std::move(file), .first = 0, .length = file_size });
        parts.push_back({ .text = after_text, .file = nullptr, .first = 0, .length = after_text->size() });
        return parts;
    }())
{
}

// Fills `target` across part borders, so it comes back short only when the parts run out, and
// empty once all are sent. With parts of 3, 10 and 2 bytes and a count of 8, the calls give 3 + 5,
// then 5 + 2, then nothing.
Result<void> SpooledSource::next(std::size_t count, std::string& target)
{
    target.clear();
    std::string piece;
    while (target.size() < count && m_part < m_parts.size()) {
        auto& part = m_parts[m_part];
        auto const step = static_cast<std::size_t>(std::min<std::uint64_t>(count - target.size(), part.length - m_offset));
        if (part.file) {
            TRY(read_at(part.file->descriptor(), part.first + m_offset, step, piece));
            // The file ended early: it is no longer what was written.
            if (piece.size() != step)
                return fail(os_error_text(EIO));
            target.append(piece);
        } else if (part.text) {
            target.append(std::string_view(*part.text).substr(part.first + m_offset, step));
        }
        m_offset += step;
        // A part of length 0 meets this at once, so it is passed over without stalling the loop.
        if (m_offset == part.length) {
            // Sent: a text or a file goes now if nothing else holds it.
            part = Part {};
            ++m_part;
            m_offset = 0;
        }
    }
    return {};
}

Result<void> read_at(int descriptor, std::uint64_t offset, std::size_t count, std::string& into)
{
    into.resize(count);
    std::size_t filled = 0;
    // pread may return less than asked before the end of the file, so it is repeated until the
    // count is met or it returns 0.
    while (filled < count) {
        auto const got = ::pread(descriptor, into.data() + filled, count - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            into.clear();
            return fail(os_error_text(errno));
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // A short read is a success here: 40 bytes left of 100 asked gives 40. The callers judge it:
    // copy_range fails only on an empty piece, next on any missing byte.
    into.resize(filled);
    return {};
}

Result<void> write_range_atomic(SpoolFile const& source, std::uint64_t offset, std::uint64_t length, fs::path const& target)
{
    // A range reaching past the end of the source fails with EIO from copy_range; a length of 0
    // copies nothing and succeeds.
    return write_file_atomic_with(target, [&](int fd) { return copy_range(source.descriptor(), offset, length, fd); });
}

}
