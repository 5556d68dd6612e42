/*
 * Gives out a body in consecutive pieces, either from an open file by positioned reads or from a
 * list of shared strings. Each source keeps its own cursor, which next() moves forward, so the
 * pieces join up in call order. A file's range has to be chosen before the first piece, because
 * select() sets the cursor back to zero. read_all() drains a source through the same next() calls.
 */
#include "net/piece_source.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "core/files.h"
#include "core/outside_file.h"

namespace zolta::net {

FileSource::FileSource(UniqueFd file, std::uint64_t size)
    : m_file(std::move(file))
    , m_file_size(size)
    , m_length(size)
{
}

Result<std::shared_ptr<FileSource>> FileSource::open(std::filesystem::path const& path)
{
    auto file = open_outside_file(path);
    if (!file) {
        // Passed on without the prefix, so that a caller can still compare the error with
        // NOT_A_FILE.
        if (file.error() == NOT_A_FILE)
            return fail(std::move(file).error());
        return fail("Failed to open the file: {}", file.error());
    }
    return std::shared_ptr<FileSource>(new FileSource(std::move(file->fd), file->size));
}

void FileSource::select(std::uint64_t first, std::uint64_t length)
{
    // The start is clamped first, so the subtraction below cannot wrap: in a file of 100 bytes,
    // select(90, 50) leaves 10 bytes and select(200, 5) leaves none.
    m_first = std::min(first, m_file_size);
    m_length = std::min(length, m_file_size - m_first);
    m_read = 0;
}

Result<void> FileSource::next(std::size_t count, std::string& target)
{
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_length - m_read));
    target.resize(count);
    std::size_t done = 0;
    while (done < count) {
        // pread may return fewer bytes than asked for, so each round goes on from `done`.
        auto const read = ::pread(m_file.get(), target.data() + done, count - done,
            static_cast<off_t>(m_first + m_read + done));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return fail("Failed to read the file: {}", os_error_text(errno));
        if (read == 0)
            return fail("The file ended early");
        done += static_cast<std::size_t>(read);
    }
    // Moved only once the whole piece is in: a failed call leaves the cursor where it was.
    m_read += count;
    return {};
}

TextSource::TextSource(std::vector<std::shared_ptr<std::string const>> texts)
    : m_texts(std::move(texts))
{
    for (auto const& text : m_texts)
        m_length += text->size();
}

std::vector<UnsentText> TextSource::unsent_texts() const
{
    std::vector<UnsentText> unsent;
    for (auto index = m_text; index < m_texts.size(); ++index) {
        auto const& text = m_texts[index];
        // Counted before the copy below holds it too.
        bool const shared = text.use_count() > 1;
        unsent.push_back({ .text = text, .from = index == m_text ? m_offset : 0, .shared = shared });
    }
    return unsent;
}

Result<void> TextSource::next(std::size_t count, std::string& target)
{
    target.clear();
    target.reserve(count);
    while (target.size() < count && m_text < m_texts.size()) {
        std::string_view const text = *m_texts[m_text];
        // With texts of 3 and 2 bytes, a count of 4 takes 3 from the first and 1 from the second,
        // leaving m_offset at 1.
        auto const taken = text.substr(m_offset, count - target.size());
        target.append(taken);
        m_offset += taken.size();
        // An empty text matches at once and is stepped over, so it cannot stall the loop.
        if (m_offset == text.size()) {
            // Sent: the text goes now if no other answer holds it.
            m_texts[m_text++].reset();
            m_offset = 0;
        }
    }
    return {};
}

Result<std::string> read_all(PieceSource& source)
{
    std::string whole;
    std::string piece;
    constexpr std::size_t PIECE_BYTES = 256 * 1024;
    while (true) {
        auto const left = source.length() - whole.size();
        if (left == 0)
            return whole;
        TRY(source.next(static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE_BYTES)), piece));
        // Without this, a source that gives nothing while bytes are still due would keep the loop
        // running forever.
        if (piece.empty())
            return fail("The body ended early");
        whole += piece;
    }
}

}
