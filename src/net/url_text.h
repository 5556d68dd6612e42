#pragma once

#include <string>
#include <string_view>

namespace zolta {

// Percent-encodes a value so that it stands in a URL path as exactly one segment: every byte except the
// unreserved characters (ASCII letters, digits, "-", ".", "_", "~") becomes %XX. The segments "." and ".."
// are encoded in full as well, so that no id can climb out of the route it is placed in.
std::string encode_path_segment(std::string_view value);

// A URL as it may stand in a message or a log: scheme, host, port and path only. User name, password, query
// and fragment are left out, because they are where secrets (tokens, signed-download keys) travel.
std::string url_for_messages(std::string_view url);

}
