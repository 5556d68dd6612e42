#include "state/prompt_list.h"

#include "core/text.h"

namespace zolta::helpers {

void normalize_line_ends(std::string& text)
{
    std::size_t kept = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
            continue;
        text[kept++] = text[index];
    }
    text.resize(kept);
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
