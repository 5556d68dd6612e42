#pragma once

#include <string_view>

namespace zolta::platform {

// The media type served for a path, chosen by its extension (case-insensitive); unknown extensions are
// "application/octet-stream".
std::string_view media_type_for_path(std::string_view path);

}
