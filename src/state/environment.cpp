#include "state/environment.h"

#include <cstdlib>

#include "core/text.h"

namespace zolta {

std::optional<std::string> environment_text(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text))
        return std::nullopt;
    return text;
}

}
