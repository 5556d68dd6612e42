#include "state/prompt_list.h"

#include <cstring>

#include "core/text.h"

namespace zolta::helpers {

namespace {

// How much of a list is gone through between two looks at the stop.
constexpr std::size_t STOP_CHECK_BYTES = 1024 * 1024;

}

bool normalize_line_ends(std::string& text, std::stop_token const& stop)
{
    // The text between two Windows line ends moves down whole; a list without any is looked through once.
    std::size_t kept = 0;
    std::size_t from = 0;
    std::size_t next_stop_check = STOP_CHECK_BYTES;
    while (true) {
        if (from >= next_stop_check) {
            next_stop_check = from + STOP_CHECK_BYTES;
            if (stop.stop_requested())
                return false;
        }
        auto const line_end = text.find("\r\n", from);
        auto const until = line_end == std::string::npos ? text.size() : line_end;
        if (kept != from)
            std::memmove(text.data() + kept, text.data() + from, until - from);
        kept += until - from;
        if (line_end == std::string::npos)
            break;
        // The carriage return is dropped; the line feed starts the next run.
        from = line_end + 1;
    }
    text.resize(kept);
    return true;
}

void for_each_prompt(std::string_view text, std::function<bool(std::string_view prompt)> const& take)
{
    std::string_view rest = text;
    while (true) {
        auto separator = rest.find("\n\n");
        auto piece = trim(rest.substr(0, separator));
        if (!piece.empty() && !take(piece))
            return;
        if (separator == std::string_view::npos)
            return;
        rest.remove_prefix(separator + 2);
    }
}

std::vector<std::string> parse_prompts_from_text(std::string_view text)
{
    std::string normalized(text);
    normalize_line_ends(normalized);
    std::vector<std::string> prompts;
    for_each_prompt(normalized, [&prompts](std::string_view prompt) {
        prompts.emplace_back(prompt);
        return true;
    });
    return prompts;
}

}
