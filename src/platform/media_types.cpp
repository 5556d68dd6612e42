/*
 * Maps a path's extension to the media type it is served with. media_type_for_path cuts the
 * extension out of the last path component, lowercases it and searches a constant table by
 * bisection, which works because the table is sorted at compile time. The returned views point to
 * string literals and stay valid.
 */
#include "platform/media_types.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace zolta::platform {

namespace {

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

// New rows go in byte order with a lowercase extension, since the lookup lowercases what it
// searches for.
constexpr std::array MEDIA_TYPES = std::to_array<MediaType>({
    { "avif", "image/avif" },
    { "bmp", "image/bmp" },
    { "css", "text/css; charset=utf-8" },
    { "gif", "image/gif" },
    { "htm", "text/html; charset=utf-8" },
    { "html", "text/html; charset=utf-8" },
    { "ico", "image/x-icon" },
    { "jpeg", "image/jpeg" },
    { "jpg", "image/jpeg" },
    { "js", "text/javascript; charset=utf-8" },
    { "json", "application/json" },
    { "m4a", "audio/mp4" },
    { "map", "application/json" },
    { "mjs", "text/javascript; charset=utf-8" },
    { "mov", "video/quicktime" },
    { "mp3", "audio/mpeg" },
    { "mp4", "video/mp4" },
    { "oga", "audio/ogg" },
    { "ogg", "audio/ogg" },
    { "ogv", "video/ogg" },
    { "otf", "font/otf" },
    { "pdf", "application/pdf" },
    { "png", "image/png" },
    { "svg", "image/svg+xml" },
    { "ttf", "font/ttf" },
    { "txt", "text/plain; charset=utf-8" },
    { "wasm", "application/wasm" },
    { "wav", "audio/wav" },
    { "webm", "video/webm" },
    { "webp", "image/webp" },
    { "woff", "font/woff" },
    { "woff2", "font/woff2" },
});

static_assert(std::ranges::is_sorted(MEDIA_TYPES, {}, &MediaType::extension), "kept sorted for the lookup");

}

std::string_view media_type_for_path(std::string_view path)
{
    constexpr std::string_view fallback = "application/octet-stream";
    // Cutting at the last slash first keeps a dot in a folder name out of it: "v1.2/readme" has no
    // extension.
    auto name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    // A leading dot marks a hidden file, so ".png" is a name without an extension.
    if (dot == std::string_view::npos || dot == 0)
        return fallback;
    auto extension = ascii_lowercase(name.substr(dot + 1));
    auto found = std::ranges::lower_bound(MEDIA_TYPES, std::string_view(extension), {}, &MediaType::extension);
    // lower_bound gives the first row not below the key, which may be another one: "gz" lands on
    // "htm" and needs this comparison to become the fallback.
    if (found == MEDIA_TYPES.end() || found->extension != extension)
        return fallback;
    return found->type;
}

}
