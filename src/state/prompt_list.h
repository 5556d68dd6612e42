#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zolta::helpers {

// Splits a prompt list into prompts: Windows line ends become line feeds, blocks are separated by an empty
// line ("\n\n", so three or more line feeds separate too), and each block is trimmed of Unicode white space;
// blank blocks are dropped. A block may span several lines, and a line of spaces does not separate. The text
// must be valid UTF-8.
std::vector<std::string> parse_prompts_from_text(std::string_view text);

// The same rule for a list too large to be held twice: normalize_line_ends turns the Windows line ends of the
// text into line feeds where it stands (false when `stop` ended it halfway), and for_each_prompt then hands each
// prompt to `take` as a view into the text, in order, until `take` answers false.
bool normalize_line_ends(std::string& text, std::stop_token const& stop = {});
void for_each_prompt(std::string_view text, std::function<bool(std::string_view prompt)> const& take);

}
