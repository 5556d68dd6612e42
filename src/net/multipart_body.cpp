#include "net/multipart_body.h"

#include <map>

#include "core/text.h"

namespace zolta::net {

namespace {

// Longest boundary the multipart format allows.
constexpr std::size_t MAX_BOUNDARY_LENGTH = 70;

constexpr std::string_view LINE_END = "\r\n";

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
    std::map<std::string, std::string> parameters;
};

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
                if (c == '\\' && index < value.size())
                    parameter += value[index++];
                else
                    parameter += c;
            }
            if (!closed)
                return std::nullopt;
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

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : m_body(body)
    , m_delimiter("--" + std::string(boundary))
{
}

std::optional<std::size_t> MultipartReader::find_delimiter(std::size_t from) const
{
    std::string const needle = std::string(LINE_END) + m_delimiter;
    auto const found = m_body.find(needle, from);
    if (found == std::string_view::npos)
        return std::nullopt;
    return found;
}

Result<std::optional<MultipartPartHead>> MultipartReader::next_part()
{
    switch (m_position) {
    case Position::Finished:
        return std::nullopt;
    case Position::BeforeFirstPart:
        // Anything before the first delimiter is a preamble and carries no part.
        if (m_body.starts_with(m_delimiter)) {
            m_offset = m_delimiter.size();
        } else {
            auto const found = find_delimiter(0);
            if (!found)
                return parse_failure();
            m_offset = *found + LINE_END.size() + m_delimiter.size();
        }
        break;
    case Position::InContent: {
        auto const found = find_delimiter(m_offset);
        if (!found)
            return parse_failure();
        m_offset = *found + LINE_END.size() + m_delimiter.size();
        break;
    }
    case Position::AfterContent:
        break;
    }

    std::string_view rest = m_body.substr(m_offset);
    if (rest.starts_with("--")) {
        m_position = Position::Finished;
        return std::nullopt;
    }
    auto head = read_head();
    if (!head) {
        // A body that failed once stays failed: nothing after the fault can be trusted.
        m_position = Position::Finished;
        return std::unexpected(std::move(head).error());
    }
    m_position = Position::InContent;
    return std::optional<MultipartPartHead>(std::move(*head));
}

Result<MultipartPartHead> MultipartReader::read_head()
{
    // The delimiter line may carry blanks before its line end.
    while (m_offset < m_body.size() && (m_body[m_offset] == ' ' || m_body[m_offset] == '\t'))
        ++m_offset;
    if (m_body.substr(m_offset, LINE_END.size()) != LINE_END)
        return parse_failure();
    m_offset += LINE_END.size();

    MultipartPartHead head;
    bool named = false;
    while (true) {
        auto const line_end = m_body.find(LINE_END, m_offset);
        if (line_end == std::string_view::npos)
            return parse_failure();
        std::string_view const line = m_body.substr(m_offset, line_end - m_offset);
        m_offset = line_end + LINE_END.size();
        if (line.empty())
            break;
        auto const colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return parse_failure();
        std::string const name = ascii_lowercase(trim_blanks(line.substr(0, colon)));
        std::string_view const value = trim_blanks(line.substr(colon + 1));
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

Result<std::string_view> MultipartReader::read_content()
{
    if (m_position != Position::InContent)
        return parse_failure();
    auto const found = find_delimiter(m_offset);
    if (!found) {
        m_position = Position::Finished;
        return parse_failure();
    }
    std::string_view const content = m_body.substr(m_offset, *found - m_offset);
    m_offset = *found + LINE_END.size() + m_delimiter.size();
    m_position = Position::AfterContent;
    return content;
}

}
