// The strict JSON reader and the writer that every record, file and answer goes through. Properties: the
// reader never throws or crashes; a text accepted with repeated keys refused is accepted the same way when the
// last repeat wins; whatever is accepted is written back (compact and pretty) as text that reads back to the
// same value and writes the same text again; the ordered copy writes the same text; nesting past the limit is
// refused; the order-keeping form accepts and refuses exactly what the sorted form does, with the same words,
// and holds the same value.

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json/strict_json.h"

using namespace zolta;

namespace {

void check_written_form(nlohmann::json const& value, json::JsonStyle style)
{
    auto const text = json::dump_json(value, style);
    auto reread = json::parse_json_strict(text);
    FUZZ_CHECK_MSG(reread.has_value(), text);
    FUZZ_CHECK_MSG(*reread == value, text);
    FUZZ_CHECK_MSG(json::dump_json(*reread, style) == text, text);
    FUZZ_CHECK_MSG(json::dump_json(json::to_ordered_json(value), style) == text, text);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz::as_text(data, size);
    auto strict = json::parse_json_strict(text);
    auto last_wins = json::parse_json(text, json::DuplicateKeys::LastWins);
    if (strict) {
        FUZZ_CHECK(last_wins.has_value());
        FUZZ_CHECK(*strict == *last_wins);
        FUZZ_CHECK(!strict->is_discarded());
    } else {
        FUZZ_CHECK(!strict.error().empty());
    }
    for (auto duplicates : { json::DuplicateKeys::Refuse, json::DuplicateKeys::LastWins }) {
        auto const& sorted = duplicates == json::DuplicateKeys::Refuse ? strict : last_wins;
        auto ordered = json::parse_ordered_json(text, duplicates);
        FUZZ_CHECK(ordered.has_value() == sorted.has_value());
        if (!ordered) {
            FUZZ_CHECK_MSG(ordered.error() == sorted.error(), ordered.error());
            continue;
        }
        auto reread = json::parse_json(json::dump_json(*ordered), json::DuplicateKeys::Refuse);
        FUZZ_CHECK(reread.has_value());
        FUZZ_CHECK(*reread == *sorted);
    }
    if (!last_wins)
        return 0;

    FUZZ_CHECK(json::nesting_depth(*last_wins) <= json::MAX_NESTING_DEPTH);
    check_written_form(*last_wins, json::JsonStyle::Compact);
    check_written_form(*last_wins, json::JsonStyle::Pretty);
    // Error texts describe any value without throwing.
    (void)json::invalid_type(*last_wins, "anything");
    return 0;
}
