#pragma once

#include <optional>
#include <string>

namespace zolta::helpers {

// Trims Unicode white space from both ends of an optional text; a text that is empty afterwards counts as
// absent. Optional settings and request fields go through this so that "  " and a missing key mean the same.
std::optional<std::string> sanitize_optional_text(std::optional<std::string> text);

}
