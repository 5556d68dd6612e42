/*
 * Reads a multipart/form-data body part by part, from memory or from a file, without holding the
 * file's content in memory as a whole. The reader works through a source that hands out views of
 * bytes at an offset, and moves one offset forward from delimiter to head to content. Callers
 * alternate next_part, which parses a head, with read_content, which only reports where the
 * content lies; leaving out read_content skips that content. Both share the offset and a position
 * state that says whether the next delimiter has already been passed. A fault found by next_part,
 * or by the search in read_content, finishes the reader.
 */
#include "net/multipart_body.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/text.h"
#include "net/spool_file.h"

namespace zolta::net {

namespace {

// Longest boundary the multipart format allows.
constexpr std::size_t MAX_BOUNDARY_LENGTH = 70;

// The line end before a delimiter belongs to the delimiter and not to the content, so searches
// include it and offsets step over it.
constexpr std::string_view LINE_END = "\r\n";

// A missing delimiter, a bad header line and a failed file read all give this one message, so
// callers cannot tell them apart by it.
Error parse_failure()
{
    return fail(std::string(MULTIPART_PARSE_ERROR));
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A header value of the form `type; key=value; key="quoted value"`: the type, and the parameters with their
// names in lower case. Nothing when a quoted value never closes.
struct ParameterizedValue {
    std::string type;
    // A parameter that occurs twice keeps its last value.
    std::map<std::string, std::string> parameters;
};

// The index moves from one semicolon to the next, and npos, being larger than any size, ends the
// loop. For `form-data; name="a;b"; filename=c.txt` the type is "form-data", name is "a;b" because
// semicolons within quotes do not separate, and filename is "c.txt".
std::optional<ParameterizedValue> parse_parameterized_value(std::string_view value)
{
    ParameterizedValue parsed;
    std::size_t index = value.find(';');
    parsed.type = ascii_lowercase(trim_blanks(value.substr(0, index)));
    while (index < value.size()) {
        ++index;
        while (index < value.size() && (value[index] == ' ' || value[index] == '\t'))
            ++index;
        std::size_t const name_end = value.find_first_of("=;", index);
        std::string name = ascii_lowercase(trim_blanks(value.substr(index, name_end - index)));
        index = name_end;
        // A name without '=' is kept with an empty value, while the empty stretch after a trailing
        // semicolon or between two of them is passed over.
        if (index == std::string_view::npos || value[index] == ';') {
            if (!name.empty())
                parsed.parameters[std::move(name)] = "";
            continue;
        }
        ++index; // past '='
        while (index < value.size() && (value[index] == ' ' || value[index] == '\t'))
            ++index;
        std::string parameter;
        if (index < value.size() && value[index] == '"') {
            ++index;
            bool closed = false;
            while (index < value.size()) {
                char const c = value[index++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (c == '\\' && index < value.size())
                    parameter += value[index++];
                else
                    parameter += c;
            }
            if (!closed)
                return std::nullopt;
            // Whatever stands between the closing quote and the next semicolon is dropped.
            index = value.find(';', index);
        } else {
            std::size_t const end = value.find(';', index);
            parameter = std::string(trim_blanks(value.substr(index, end - index)));
            index = end;
        }
        parsed.parameters[std::move(name)] = std::move(parameter);
    }
    return parsed;
}

}

// Type and parameter names match in any case, but the boundary keeps its own, since it is compared
// byte for byte with the body: "Multipart/Form-Data; Boundary=aB" gives "aB".
std::optional<std::string> multipart_boundary(std::string_view content_type)
{
    auto parsed = parse_parameterized_value(content_type);
    if (!parsed || parsed->type != "multipart/form-data")
        return std::nullopt;
    auto found = parsed->parameters.find("boundary");
    if (found == parsed->parameters.end() || found->second.empty() || found->second.size() > MAX_BOUNDARY_LENGTH)
        return std::nullopt;
    return found->second;
}

// Where the reader takes the body's bytes from.
class MultipartReader::Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `count` bytes at `offset`, fewer only at the body's end; valid until the next call.
    virtual Result<std::string_view> read(std::uint64_t offset, std::size_t count) = 0;
    // The most one look should take while searching.
    virtual std::size_t window() const = 0;
};

namespace {

// Serves views straight from the caller's body without copying, so that body must outlive the
// reader. The whole body is one window, so a search takes a single look.
class MultipartMemorySource final : public MultipartReader::Source {
public:
    explicit MultipartMemorySource(std::string_view body)
        : m_body(body)
    {
    }
    std::uint64_t size() const override { return m_body.size(); }
    Result<std::string_view> read(std::uint64_t offset, std::size_t count) override
    {
        if (offset >= m_body.size())
            return std::string_view {};
        return m_body.substr(static_cast<std::size_t>(offset), count);
    }
    std::size_t window() const override { return m_body.size(); }

private:
    std::string_view m_body;
};

// Reads into one buffer that each read uses again, so a view must be used or copied before the
// next read. The descriptor is borrowed: it has to stay open while the reader is in use and is not
// closed here.
class MultipartFileSource final : public MultipartReader::Source {
public:
    MultipartFileSource(int descriptor, std::uint64_t size, std::size_t window)
        : m_descriptor(descriptor)
        , m_size(size)
        , m_window(window)
    {
    }
    std::uint64_t size() const override { return m_size; }
    Result<std::string_view> read(std::uint64_t offset, std::size_t count) override
    {
        if (offset >= m_size)
            return std::string_view {};
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_size - offset));
        // A file that is shorter than it was said to be reads as a body that ends there.
        if (!read_at(m_descriptor, offset, count, m_buffer))
            return parse_failure();
        return std::string_view(m_buffer);
    }
    std::size_t window() const override { return m_window; }

private:
    int m_descriptor;
    std::uint64_t m_size;
    std::size_t m_window;
    std::string m_buffer;
};

// True when the bytes at `offset` are `expected`.
Result<bool> bytes_at(MultipartReader::Source& source, std::uint64_t offset, std::string_view expected)
{
    // Near the body's end the read comes back short and compares unequal, so running out of bytes
    // gives false and not a failure.
    return TRY(source.read(offset, expected.size())) == expected;
}

// The offset of the first `needle` that begins at or after `from` and ends within `within` bytes of it.
Result<std::optional<std::uint64_t>> find_in(MultipartReader::Source& source, std::string_view needle,
    std::uint64_t from, std::uint64_t within = std::numeric_limits<std::uint64_t>::max())
{
    // The limit is compared with the bytes that remain, because adding it to `from` first would
    // overflow for the default limit.
    auto const end = within > source.size() - std::min(from, source.size()) ? source.size() : from + within;
    // Each look overlaps the last by the needle's length less one, so a needle across two looks is found.
    auto const window = std::max(source.window(), 2 * needle.size());
    auto position = from;
    while (position < end && end - position >= needle.size()) {
        auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(window, end - position));
        auto const view = TRY(source.read(position, count));
        if (auto const found = view.find(needle); found != std::string_view::npos)
            return position + found;
        if (view.size() < count || position + view.size() >= end)
            break;
        // With a needle of 4 and a window of 10, the look at bytes 0 to 9 is followed by one that
        // starts at 7.
        position += view.size() - (needle.size() - 1);
    }
    return std::nullopt;
}

}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : m_source(std::make_unique<MultipartMemorySource>(body))
    , m_delimiter("--" + std::string(boundary))
{
}

MultipartReader::MultipartReader(int descriptor, std::uint64_t size, std::string_view boundary, std::size_t window)
    : m_source(std::make_unique<MultipartFileSource>(descriptor, size, window))
    , m_delimiter("--" + std::string(boundary))
{
}

// The destructor and the moves are defaulted here because they may destroy a source, whose type is
// complete only in this file.
MultipartReader::~MultipartReader() = default;
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;

Result<std::optional<std::uint64_t>> MultipartReader::find_delimiter(std::uint64_t from)
{
    std::string const needle = std::string(LINE_END) + m_delimiter;
    return find_in(*m_source, needle, from);
}

// Brings the offset just past the next delimiter, by a search or because read_content has already
// done so, then either ends or parses a head. After a failure the reader is finished, so a further
// call returns nothing instead of repeating the error.
Result<std::optional<MultipartPartHead>> MultipartReader::next_part()
{
    // The lambda gathers the early returns, so that the check after it sees a failure from any
    // step.
    auto head = [&]() -> Result<std::optional<MultipartPartHead>> {
        switch (m_position) {
        case Position::Finished:
            return std::nullopt;
        case Position::BeforeFirstPart:
            // Anything before the first delimiter is a preamble and carries no part.
            if (TRY(bytes_at(*m_source, 0, m_delimiter))) {
                // A delimiter at the very start has no line end before it, so the search, which
                // requires one, would miss it.
                m_offset = m_delimiter.size();
            } else {
                auto const found = TRY(find_delimiter(0));
                if (!found)
                    return parse_failure();
                m_offset = *found + LINE_END.size() + m_delimiter.size();
            }
            break;
        case Position::InContent: {
            auto const found = TRY(find_delimiter(m_offset));
            if (!found)
                return parse_failure();
            m_offset = *found + LINE_END.size() + m_delimiter.size();
            break;
        }
        case Position::AfterContent:
            break;
        }

        // Two dashes right after a delimiter mark the last one; what follows them is never read.
        if (TRY(bytes_at(*m_source, m_offset, "--"))) {
            m_position = Position::Finished;
            return std::nullopt;
        }
        auto part = TRY(read_head());
        m_position = Position::InContent;
        return std::optional<MultipartPartHead>(std::move(part));
    }();
    // A body that failed once stays failed: nothing after the fault can be trusted.
    if (!head)
        m_position = Position::Finished;
    return head;
}

Result<MultipartPartHead> MultipartReader::read_head()
{
    // The delimiter line may carry blanks before its line end.
    while (true) {
        // At least one byte is asked for, since an empty view is taken as the body's end. A view
        // of nothing but blanks leads to another look further on.
        auto const view = TRY(m_source->read(m_offset, std::max<std::size_t>(m_source->window(), 1)));
        auto const blanks = std::min(view.find_first_not_of(" \t"), view.size());
        m_offset += blanks;
        if (blanks < view.size() || view.empty())
            break;
    }
    if (!TRY(bytes_at(*m_source, m_offset, LINE_END)))
        return parse_failure();
    m_offset += LINE_END.size();

    MultipartPartHead head;
    // Kept apart from the name itself, because `name=""` is accepted while a part without a name
    // parameter is not.
    bool named = false;
    while (true) {
        // The limit includes the line end, so a line of exactly MAX_PART_HEAD_LINE bytes still
        // passes. It also keeps a head without a line end from being searched for through the
        // whole body.
        auto const line_end = TRY(find_in(*m_source, LINE_END, m_offset, MAX_PART_HEAD_LINE + LINE_END.size()));
        if (!line_end)
            return parse_failure();
        // The copy owns the bytes that the value below points into, whatever the source does with
        // its buffer.
        std::string const line(TRY(m_source->read(m_offset, static_cast<std::size_t>(*line_end - m_offset))));
        m_offset = *line_end + LINE_END.size();
        if (line.empty())
            break;
        auto const colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return parse_failure();
        std::string const name = ascii_lowercase(trim_blanks(std::string_view(line).substr(0, colon)));
        std::string_view const value = trim_blanks(std::string_view(line).substr(colon + 1));
        if (name == "content-type") {
            head.content_type = std::string(value);
        } else if (name == "content-disposition") {
            auto disposition = parse_parameterized_value(value);
            if (!disposition || disposition->type != "form-data")
                return parse_failure();
            auto field = disposition->parameters.find("name");
            if (field == disposition->parameters.end())
                return parse_failure();
            head.name = field->second;
            named = true;
            if (auto filename = disposition->parameters.find("filename"); filename != disposition->parameters.end())
                head.filename = filename->second;
        }
    }
    if (!named)
        return parse_failure();
    return head;
}

// Works only once after each part that next_part returned; at any other time it fails and leaves
// the position as it was.
Result<MultipartContent> MultipartReader::read_content()
{
    if (m_position != Position::InContent)
        return parse_failure();
    auto const found = find_delimiter(m_offset);
    if (!found || !*found) {
        m_position = Position::Finished;
        return parse_failure();
    }
    MultipartContent const content { .offset = m_offset, .size = **found - m_offset };
    // With the boundary "b", content at 60 and the next line end and delimiter at 65, the size is
    // 5 and the offset becomes 65 + 2 + 3 = 70, where next_part goes on without searching again.
    m_offset = **found + LINE_END.size() + m_delimiter.size();
    m_position = Position::AfterContent;
    return content;
}

}
