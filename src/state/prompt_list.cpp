#include "state/prompt_list.h"

#include "core/text.h"

namespace zolta::helpers {

std::vector<std::string> parse_prompts_from_text(std::string_view text)
{
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
            continue;
        normalized.push_back(text[index]);
    }

    std::vector<std::string> prompts;
    std::string_view rest = normalized;
    while (true) {
        auto separator = rest.find("\n\n");
        auto piece = trim(rest.substr(0, separator));
        if (!piece.empty())
            prompts.emplace_back(piece);
        if (separator == std::string_view::npos)
            break;
        rest.remove_prefix(separator + 2);
    }
    return prompts;
}

}
