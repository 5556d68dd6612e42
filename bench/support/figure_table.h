#pragma once

// The rows the benchmark programs print for scripts/bench.sh: one figure per line, tab-separated, starting
// with "FIGURE". The script gathers the rows of every program into one table.

#include <optional>
#include <string>
#include <string_view>

namespace zolta::bench {

// What a figure's target compares with its limit.
enum class Measure {
    Value, // Zolta's figure itself
    Ratio, // Zolta's figure divided by the baseline's
    Added, // Zolta's figure less the baseline's
};

enum class Goal {
    Below,
    AtLeast,
};

struct Target {
    Measure measure { Measure::Value };
    Goal goal { Goal::Below };
    double limit { 0 };
};

struct Figure {
    std::string name;
    std::string unit;
    double zolta { 0 };
    std::optional<double> baseline;
    std::optional<Target> target;
};

// "< 2 ms", "≥ 0.8×", "+ < 0.3 ms": the target as the table shows it.
std::string target_text(Figure const& figure);

// Whether the figure meets its target; nothing for a figure without one, or without the baseline it needs.
std::optional<bool> meets_target(Figure const& figure);

void print_figure(Figure const& figure);

// A row for a figure that could not be measured, with the reason.
void print_unmeasured(std::string_view name, std::string_view reason);

}
