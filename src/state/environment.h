#pragma once

#include <optional>
#include <string>

namespace zolta {

// The value of an environment variable exactly as set (never trimmed). A variable that is unset or whose value
// is not valid UTF-8 counts as unset.
std::optional<std::string> environment_text(char const* name);

}
