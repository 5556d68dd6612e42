/*
 * Decides from the content type alone which protective headers a file is served with; the file's
 * bytes are never looked at. served_file_headers asks is_active_content_type whether to add the
 * sandbox.
 */
#include "net/served_file_policy.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace zolta::net {

namespace {

// Entries must be lower case and without parameters, since they are compared with a type reduced
// to that form.
constexpr auto ACTIVE_TYPES = std::to_array<std::string_view>({
    "application/ecmascript",
    "application/javascript",
    "application/x-ecmascript",
    "application/x-javascript",
    "application/xhtml+xml",
    "application/xml",
    "image/svg+xml",
    "text/ecmascript",
    "text/html",
    "text/javascript",
    "text/xml",
    "text/xsl",
});

}

bool is_active_content_type(std::string_view content_type)
{
    // " Text/HTML ; charset=utf-8" becomes "text/html"; without a semicolon the whole text is
    // used.
    auto const essence = ascii_lowercase(trim(content_type.substr(0, content_type.find(';'))));
    // Any XML type (an XHTML or SVG document under another name, an XSLT sheet) can carry script.
    if (essence.ends_with("+xml"))
        return true;
    return std::ranges::find(ACTIVE_TYPES, std::string_view(essence)) != ACTIVE_TYPES.end();
}

std::vector<std::pair<std::string, std::string>> served_file_headers(std::string_view content_type)
{
    std::vector<std::pair<std::string, std::string>> headers { { "X-Content-Type-Options", std::string(NOSNIFF) } };
    if (is_active_content_type(content_type))
        headers.emplace_back("Content-Security-Policy", std::string(SANDBOX_POLICY));
    return headers;
}

}
