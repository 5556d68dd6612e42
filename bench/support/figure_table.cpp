/*
 * Formats benchmark figures as tab-separated rows on standard output, each with its baseline,
 * ratio, target and verdict. print_figure draws on number_text for the numbers, target_text for
 * the target and meets_target for the verdict. A row for an unmeasured figure fills the same seven
 * columns, so both kinds fit one table. No state is kept between calls.
 */
#include "support/figure_table.h"

#include <cstdio>

#include <fmt/format.h>

namespace zolta::bench {

namespace {

// Decimals shrink as the magnitude grows: 0.005 gives "0.0050", 2 gives "2.000", 12.34 gives
// "12.3" and 1234.6 gives "1235". Zero skips the first case and gives "0.000".
std::string number_text(double value)
{
    if (value != 0 && (value < 0.01 && value > -0.01))
        return fmt::format("{:.4f}", value);
    if (value < 10 && value > -10)
        return fmt::format("{:.3f}", value);
    if (value < 1000 && value > -1000)
        return fmt::format("{:.1f}", value);
    return fmt::format("{:.0f}", value);
}

std::string with_unit(double value, std::string_view unit)
{
    return unit.empty() ? number_text(value) : fmt::format("{} {}", number_text(value), unit);
}

// Tabs and line ends would break the row.
std::string cell(std::string_view text)
{
    std::string clean(text);
    for (char& character : clean) {
        if (character == '\t' || character == '\n' || character == '\r')
            character = ' ';
    }
    return clean;
}

}

std::string target_text(Figure const& figure)
{
    if (!figure.target)
        return "";
    auto const& target = *figure.target;
    std::string_view comparison = target.goal == Goal::Below ? "<" : "≥";
    switch (target.measure) {
    case Measure::Value:
        return fmt::format("{} {}", comparison, with_unit(target.limit, figure.unit));
    case Measure::Ratio:
        // A quotient has no unit, so the figure's unit is left out.
        return fmt::format("{} {}×", comparison, number_text(target.limit));
    case Measure::Added:
        return fmt::format("+ {} {}", comparison, with_unit(target.limit, figure.unit));
    }
    return "";
}

std::optional<bool> meets_target(Figure const& figure)
{
    if (!figure.target)
        return std::nullopt;
    auto const& target = *figure.target;
    double compared = figure.zolta;
    if (target.measure != Measure::Value) {
        if (!figure.baseline)
            return std::nullopt;
        if (target.measure == Measure::Ratio) {
            // Dividing by zero would give infinity or NaN, so there is no verdict.
            if (*figure.baseline == 0)
                return std::nullopt;
            compared = figure.zolta / *figure.baseline;
        } else {
            compared = figure.zolta - *figure.baseline;
        }
    }
    // A figure equal to its limit misses Below but meets AtLeast: 8 against a baseline of 10 gives
    // 0.8, which meets "≥ 0.8×".
    return target.goal == Goal::Below ? compared < target.limit : compared >= target.limit;
}

void print_figure(Figure const& figure)
{
    std::string baseline = figure.baseline ? with_unit(*figure.baseline, figure.unit) : "—";
    std::string ratio = figure.baseline && *figure.baseline != 0 ? number_text(figure.zolta / *figure.baseline) + "×" : "—";
    auto met = meets_target(figure);
    std::string verdict = !met ? "" : *met ? "met" : "MISSED";
    std::printf("FIGURE\t%s\t%s\t%s\t%s\t%s\t%s\n", cell(figure.name).c_str(), with_unit(figure.zolta, figure.unit).c_str(),
        baseline.c_str(), ratio.c_str(), target_text(figure).c_str(), verdict.c_str());
    // A piped standard output is buffered in blocks, so the flush hands the row on at once.
    std::fflush(stdout);
}

void print_unmeasured(std::string_view name, std::string_view reason)
{
    std::printf("FIGURE\t%s\tnot measured: %s\t\t\t\t\n", cell(name).c_str(), cell(reason).c_str());
    std::fflush(stdout);
}

}
