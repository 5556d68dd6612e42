#include "state/library_media_types.h"

#include <algorithm>
#include <array>
#include <span>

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

// Below this many bytes no image type is recognised.
constexpr std::size_t MIN_SNIFF_LENGTH = 12;

struct ImageSignature {
    std::size_t offset;
    std::string_view bytes;
};

struct SniffedType {
    std::string_view extension;
    std::array<ImageSignature, 2> signatures;
    std::size_t signature_count;
    // When false, any one signature identifies the type; when true, all must be present.
    bool all_required;
};

using namespace std::string_view_literals;

constexpr std::array SNIFFED_TYPES = {
    SniffedType { "jpg", { ImageSignature { 0, "\xFF\xD8\xFF"sv }, {} }, 1, false },
    SniffedType { "png", { ImageSignature { 0, "\x89PNG\r\n\x1A\n"sv }, {} }, 1, false },
    SniffedType { "gif", { ImageSignature { 0, "GIF87a"sv }, ImageSignature { 0, "GIF89a"sv } }, 2, false },
    SniffedType { "webp", { ImageSignature { 0, "RIFF"sv }, ImageSignature { 8, "WEBP"sv } }, 2, true },
};

bool has_signature(std::string_view content, ImageSignature const& signature)
{
    return content.substr(signature.offset, signature.bytes.size()) == signature.bytes;
}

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

std::optional<std::string_view> sniff_image_ext(std::string_view content)
{
    if (content.size() < MIN_SNIFF_LENGTH)
        return std::nullopt;
    for (auto const& type : SNIFFED_TYPES) {
        auto const signatures = std::span(type.signatures).first(type.signature_count);
        auto const matches = [&](ImageSignature const& signature) { return has_signature(content, signature); };
        bool const recognised = type.all_required ? std::ranges::all_of(signatures, matches) : std::ranges::any_of(signatures, matches);
        if (recognised)
            return type.extension;
    }
    return std::nullopt;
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
