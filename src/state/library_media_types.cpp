#include "state/library_media_types.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace zolta {

namespace {

struct MediaKind {
    std::string_view extension;
    std::string_view media_type;
};

constexpr std::array LIBRARY_MEDIA_KINDS = {
    MediaKind { "png", "image" },
    MediaKind { "jpg", "image" },
    MediaKind { "jpeg", "image" },
    MediaKind { "gif", "image" },
    MediaKind { "webp", "image" },
    MediaKind { "bmp", "image" },
    MediaKind { "svg", "image" },
    MediaKind { "mp4", "video" },
    MediaKind { "webm", "video" },
    MediaKind { "mov", "video" },
    MediaKind { "mkv", "video" },
    MediaKind { "avi", "video" },
    MediaKind { "m4v", "video" },
    MediaKind { "pdf", "file" },
    MediaKind { "txt", "file" },
    MediaKind { "md", "file" },
    MediaKind { "json", "file" },
    MediaKind { "csv", "file" },
    MediaKind { "tsv", "file" },
    MediaKind { "html", "file" },
    MediaKind { "xml", "file" },
    MediaKind { "log", "file" },
    MediaKind { "doc", "file" },
    MediaKind { "docx", "file" },
    MediaKind { "xls", "file" },
    MediaKind { "xlsx", "file" },
    MediaKind { "ppt", "file" },
    MediaKind { "pptx", "file" },
    MediaKind { "zip", "file" },
};

// Documents meant to be looked at. Nothing here is a program, a script or an installer package.
constexpr std::array<std::string_view, 48> OPENABLE_DOCUMENT_EXTENSIONS = {
    "txt", "md", "markdown", "csv", "tsv", "json", "jsonl", "ndjson", "xml", "yaml", "yml", "log",
    "srt", "vtt", "rtf", "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods",
    "odp", "png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "avif", "heic", "ico",
    "mp3", "wav", "m4a", "aac", "ogg", "flac", "mp4", "webm", "mov", "mkv", "avi", "zip",
};

}

std::optional<std::string> lowered_extension(std::filesystem::path const& path)
{
    // The standard library reports "." for a name ending in a full stop and nothing for ".hidden" names.
    std::string const extension = path.extension().native();
    if (extension.empty())
        return std::nullopt;
    std::string_view const name = std::string_view(extension).substr(1);
    if (!is_valid_utf8(name))
        return std::nullopt;
    return ascii_lowercase(name);
}

bool is_openable_document_extension(std::string_view lowered)
{
    return std::ranges::find(OPENABLE_DOCUMENT_EXTENSIONS, lowered) != OPENABLE_DOCUMENT_EXTENSIONS.end();
}

namespace helpers {

std::optional<std::string_view> classify_media(std::filesystem::path const& path)
{
    auto const extension = lowered_extension(path);
    if (!extension)
        return std::nullopt;
    auto const kind = std::ranges::find(LIBRARY_MEDIA_KINDS, *extension, &MediaKind::extension);
    if (kind == LIBRARY_MEDIA_KINDS.end())
        return std::nullopt;
    return kind->media_type;
}

}

}
