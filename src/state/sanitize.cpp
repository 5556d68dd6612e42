/*
 * Turns optional text into trimmed text or no value, so blank and missing input end up alike.
 */
#include "state/sanitize.h"

#include <string_view>
#include <utility>

#include "core/text.h"

namespace zolta::helpers {

std::optional<std::string> sanitize_optional_text(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    std::string_view const trimmed = trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    // Nothing was cut, so the string is moved out without a copy.
    if (trimmed.size() == text->size())
        return text;
    return std::string(trimmed);
}

}
