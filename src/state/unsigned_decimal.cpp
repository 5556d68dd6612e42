#include "state/unsigned_decimal.h"

namespace zolta {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        auto next = static_cast<std::uint64_t>(digit - '0');
        if (value > (max - next) / 10)
            return std::nullopt;
        value = value * 10 + next;
    }
    return value;
}

}
