#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolta::helpers {

// Splits a prompt list into prompts: Windows line ends become line feeds, blocks are separated by an empty
// line ("\n\n", so three or more line feeds separate too), and each block is trimmed of Unicode white space;
// blank blocks are dropped. A block may span several lines, and a line of spaces does not separate. The text
// must be valid UTF-8.
std::vector<std::string> parse_prompts_from_text(std::string_view text);

}
