#pragma once

// How the servers of the application hand out files that users, flows or the worker put on disk (the output
// library, the media folder, local files the interface shows). Such a file may hold anything; served from one
// of our origins, an HTML or SVG file would run its script with that origin's rights (reading the API,
// calling the bridge). Every such answer therefore forbids type sniffing, and a type that a browser would run
// gets a policy that sandboxes it: no script, no forms, no plug-ins, an origin of its own, and nothing loaded
// but the images, media, styles and fonts that showing it needs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolta::net {

inline constexpr std::string_view NOSNIFF = "nosniff";
inline constexpr std::string_view SANDBOX_POLICY = "sandbox; default-src 'none'; img-src 'self' data:; "
                                                   "media-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                                                   "font-src 'self' data:";

// True for the media types a browser runs script in, or runs as script: HTML, XHTML, SVG, every XML type and
// the script types. Parameters (";charset=...") and ASCII case are ignored.
bool is_active_content_type(std::string_view content_type);

// The headers a served file carries beside its content type: X-Content-Type-Options always, and the
// sandboxing Content-Security-Policy for an active type.
std::vector<std::pair<std::string, std::string>> served_file_headers(std::string_view content_type);

}
