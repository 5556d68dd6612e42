/*
 * Works out how many bytes a JSON text and its parsed values take, without building the values. A
 * file is pulled through one fixed buffer by an input iterator that the SAX parser drives, while a
 * text in memory is parsed directly. Both end in the same template, where a strict builder that
 * wants no member counts the values. The parser sees a failed read only as the end of input, so
 * the byte source keeps the error and it is looked at once the parse is over.
 */
#include "json/document_measure.h"

#include <array>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/exit_stop.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "json/strict_builder.h"

namespace zolta::json {

namespace {

// The bytes of a file as the JSON parser pulls them, read a piece at a time: a single pass, nothing kept.
class FileBytes {
public:
    FileBytes(int fd, std::uint64_t max_bytes)
        : m_fd(fd)
        , m_max_bytes(max_bytes)
    {
    }

    // Copies share the position kept in the source, so advancing one moves them all.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = char const*;
        using reference = char const&;

        Iterator() = default;
        explicit Iterator(FileBytes* source)
            : m_source(source)
        {
            // The first piece is read here, so an empty file or a failed first read equals end()
            // before any byte is asked for.
            if (m_source && !m_source->ready())
                m_source = nullptr;
        }

        reference operator*() const { return m_source->current(); }
        Iterator& operator++()
        {
            // End of file and failure both become the null source of end(); only error() tells
            // them apart.
            if (!m_source->advance())
                m_source = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(Iterator const& other) const { return m_source == other.m_source; }

    private:
        FileBytes* m_source { nullptr };
    };

    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

    std::uint64_t count() const { return m_count; }
    std::optional<std::string> const& error() const { return m_error; }

private:
    // Valid only after ready() has answered true.
    char const& current() const { return m_buffer[m_position]; }

    // Whether a byte is at hand, reading the next piece when the last is used up.
    bool ready()
    {
        if (m_position < m_length)
            return true;
        // Cleared before reading, so that after an end or an error no old byte counts as at hand.
        m_position = 0;
        m_length = 0;
        while (!m_error) {
            ssize_t const count = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                m_error = errno == EAGAIN || errno == EWOULDBLOCK ? std::string(FILE_WOULD_WAIT) : os_error_text(errno);
                return false;
            }
            if (count == 0)
                return false;
            // m_count never passes m_max_bytes, so the subtraction cannot wrap. With a limit of
            // 100000 and 65536 bytes counted, 34464 remain, and a piece of 40000 is refused
            // uncounted.
            if (static_cast<std::uint64_t>(count) > m_max_bytes - m_count) {
                m_error = file_too_large(m_max_bytes);
                return false;
            }
            m_count += static_cast<std::uint64_t>(count);
            m_length = static_cast<std::size_t>(count);
            return true;
        }
        return false;
    }

    bool advance()
    {
        ++m_position;
        return ready();
    }

    // Borrowed: it is read from but not closed here.
    int m_fd;
    std::uint64_t m_max_bytes;
    std::array<char, 64 * 1024> m_buffer {};
    std::size_t m_position { 0 };
    std::size_t m_length { 0 };
    std::uint64_t m_count { 0 };
    std::optional<std::string> m_error;
};

// What the values of the text `parse` hands to its builder take; `read_error` is the reading's own failure.
template<typename Json, typename Parse>
Result<DocumentMeasure> measure(Parse const& parse, std::optional<std::string> const* read_error)
{
    Json root;
    // Only checking: it wants no member, so nothing is built, and every value is counted.
    detail::StrictBuilder<Json> builder(root, DuplicateKeys::LastWins, MAX_NESTING_DEPTH, document_values_max_bytes(),
        nullptr, {}, true);
    bool parsed = false;
    try {
        parsed = parse(builder);
    } catch (std::exception const&) {
        parsed = false;
    }
    // Checked before the parse result, since a text cut short by a failed read would otherwise
    // pass as a measured one.
    if (read_error && *read_error)
        return fail(**read_error);
    if (!parsed && (builder.error() == VALUES_TOO_LARGE || builder.error() == APPLICATION_STOPPING))
        return fail(builder.error());
    return DocumentMeasure { .text_bytes = 0, .values_bytes = builder.value_bytes() };
}

template<typename Json>
Result<DocumentMeasure> measure_file(FileBytes& bytes)
{
    // error() returns a reference to the member, so this address, taken before the parse, shows an
    // error set during it.
    return measure<Json>([&](auto& builder) { return Json::sax_parse(bytes.begin(), bytes.end(), &builder); },
        &bytes.error());
}

template<typename Json>
Result<DocumentMeasure> measure_text(std::string_view text)
{
    auto measured = measure<Json>([&](auto& builder) { return Json::sax_parse(text, &builder); }, nullptr);
    if (measured)
        measured->text_bytes = text.size();
    return measured;
}

}

Result<DocumentMeasure> measure_json_file(int fd, std::uint64_t max_text_bytes, JsonForm form)
{
    struct stat status {};
    // Zero when the size is unknown, as for a pipe; the limit then holds only through the reading.
    // A 200000-byte file whose text breaks within the first 65536 bytes still reports 200000.
    std::uint64_t const told = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    if (told > max_text_bytes)
        return fail(file_too_large(max_text_bytes));
    FileBytes bytes(fd, max_text_bytes);
    auto measured = form == JsonForm::Ordered ? measure_file<nlohmann::ordered_json>(bytes)
                                              : measure_file<nlohmann::json>(bytes);
    if (!measured)
        return measured;
    // A text that stopped parsing early still takes its whole size once read.
    measured->text_bytes = static_cast<std::size_t>(std::max(told, bytes.count()));
    return measured;
}

Result<DocumentMeasure> measure_json_text(std::string_view text, JsonForm form)
{
    return form == JsonForm::Ordered ? measure_text<nlohmann::ordered_json>(text) : measure_text<nlohmann::json>(text);
}

}
