/*
 * Turns the text of a Range header and the resource's size into the span to send: a malformed
 * header falls back to the whole resource, and only a readable range that covers no byte of it is
 * unsatisfiable.
 */
#include "platform/byte_range.h"

#include <charconv>

#include "core/text.h"

namespace zolta::platform {

namespace {

std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The whole text must be digits: "12x", a sign or a value past 64 bits gives nullopt rather than a
// half-read number.
std::optional<std::uint64_t> parse_number(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc {} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}

RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size)
{
    using Kind = RangeRequest::Kind;
    RangeRequest whole;
    if (!header)
        return whole;
    auto text = trim_spaces(*header);
    constexpr std::string_view unit = "bytes=";
    if (text.size() < unit.size() || !equals_ignoring_ascii_case(text.substr(0, unit.size()), unit))
        return whole;
    text = trim_spaces(text.substr(unit.size()));
    if (text.find(',') != std::string_view::npos)
        return whole;
    auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return whole;
    auto first_text = trim_spaces(text.substr(0, dash));
    auto last_text = trim_spaces(text.substr(dash + 1));

    if (first_text.empty()) {
        auto suffix = parse_number(last_text);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return { Kind::Unsatisfiable };
        // A suffix longer than the resource means all of it: "-500" of 200 bytes gives 0 to 199,
        // of 1000 bytes 500 to 999.
        auto length = std::min(*suffix, size);
        return { Kind::Partial, size - length, size - 1 };
    }

    auto first = parse_number(first_text);
    if (!first)
        return whole;
    // The 0 for an empty resource keeps size - 1 from wrapping; the check of first against size
    // below refuses that case before last is returned.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto parsed = parse_number(last_text);
        if (!parsed || *parsed < *first)
            return whole;
        // An end past the resource is cut to its last byte: "900-5000" of 1000 bytes gives 900 to
        // 999.
        last = std::min(*parsed, last);
    }
    if (*first >= size)
        return { Kind::Unsatisfiable };
    return { Kind::Partial, *first, last, last_text.empty() };
}

}
