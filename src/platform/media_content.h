#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zolta::platform {

// What a local file is by its own bytes, whatever its name says. The asset protocol serves pictures, videos
// and sounds only, so a file named .png that holds text, settings or keys is not one of them.
enum class MediaKind {
    Image,
    Video,
    Audio,
};

struct SniffedMedia {
    MediaKind kind;
    std::string_view media_type;
};

// How many leading bytes sniff_media and looks_like_text look at.
inline constexpr std::size_t MEDIA_HEAD_BYTES = 4096;

// The picture, video or sound format a browser shows whose signature the file's first bytes carry (PNG, JPEG,
// GIF, WebP, BMP, ICO, AVIF, SVG; MP4 and QuickTime, WebM and Matroska, AVI, Ogg; MP3, AAC, WAV, FLAC);
// nothing for anything else.
std::optional<SniffedMedia> sniff_media(std::string_view head);

// True when the first bytes read as text: valid UTF-8 (a character cut at the end of `head` aside) with no
// control characters but tabs, line ends and form feeds.
bool looks_like_text(std::string_view head);

// The media type to serve a sniffed file with: the one its extension names when that is of the same kind (a
// container holding sound or pictures aside, a video may be served as a sound and the other way round), so
// that players get the name they expect; else the sniffed one.
std::string_view served_media_type(SniffedMedia const& sniffed, std::string_view by_extension);

}
