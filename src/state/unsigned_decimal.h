#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zolta {

// Reads an unsigned decimal number the strict way the environment and stored ids are read: decimal digits only
// (leading zeros allowed), at most one leading "+", no white space or other sign, and no larger than `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
    std::uint64_t max = UINT64_MAX);

}
