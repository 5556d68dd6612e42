/*
 * Recognises pictures, videos and sounds by their leading bytes and picks the media type to serve
 * them with. sniff_media compares fixed signatures first, then runs the format helpers in turn
 * until one answers; each helper checks the length of the head before it reads at an offset. The
 * SVG helper has no signature to go by, so it relies on looks_like_text and steps over the
 * prologue. served_media_type then weighs the sniffed type against the one the extension names.
 * Nothing here keeps state, and the sniffed types are views of string literals, so they stay valid
 * after the head is gone.
 */
#include "platform/media_content.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text.h"

namespace zolta::platform {

namespace {

constexpr std::string_view SVG_TYPE = "image/svg+xml";

// `char` may be signed, and 0xFF would then read as -1 and fail the comparisons below. The index
// is not checked: callers test the size first.
std::uint8_t byte_at(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint8_t>(bytes[at]);
}

std::uint32_t little_endian_32(std::string_view bytes, std::size_t at)
{
    // Each byte is widened before its shift, since shifting a promoted int by 24 could reach the
    // sign bit. Bytes 28 00 00 00 give 40. The caller guarantees four bytes from `at`.
    return static_cast<std::uint32_t>(byte_at(bytes, at)) | static_cast<std::uint32_t>(byte_at(bytes, at + 1)) << 8
        | static_cast<std::uint32_t>(byte_at(bytes, at + 2)) << 16 | static_cast<std::uint32_t>(byte_at(bytes, at + 3)) << 24;
}

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(byte_at(bytes, at)) << 24 | static_cast<std::uint32_t>(byte_at(bytes, at + 1)) << 16
        | static_cast<std::uint32_t>(byte_at(bytes, at + 2)) << 8 | static_cast<std::uint32_t>(byte_at(bytes, at + 3));
}

std::optional<SniffedMedia> image(std::string_view type)
{
    return SniffedMedia { MediaKind::Image, type };
}

std::optional<SniffedMedia> video(std::string_view type)
{
    return SniffedMedia { MediaKind::Video, type };
}

std::optional<SniffedMedia> audio(std::string_view type)
{
    return SniffedMedia { MediaKind::Audio, type };
}

// A RIFF file: WebP, AVI or WAVE by its form type.
std::optional<SniffedMedia> riff(std::string_view head)
{
    // Twelve bytes cover the tag, the chunk size and the form type at offset 8. The chunk size is
    // not compared with anything.
    if (head.size() < 12 || !head.starts_with("RIFF"))
        return std::nullopt;
    auto const form = head.substr(8, 4);
    if (form == "WEBP")
        return image("image/webp");
    if (form == "AVI ")
        return video("video/x-msvideo");
    if (form == "WAVE")
        return audio("audio/wav");
    return std::nullopt;
}

// A Windows bitmap: "BM", reserved words of zero and one of the known sizes of the header that follows.
std::optional<SniffedMedia> bitmap(std::string_view head)
{
    // The file header takes 14 bytes and the size field of the next header four more, hence 18.
    // "BM" alone could begin ordinary text, so the zero words at 6 and the size at 14 have to
    // agree as well.
    if (head.size() < 18 || !head.starts_with("BM") || little_endian_32(head, 6) != 0)
        return std::nullopt;
    constexpr std::array<std::uint32_t, 7> header_sizes { 12, 40, 52, 56, 64, 108, 124 };
    for (auto size : header_sizes) {
        if (little_endian_32(head, 14) == size)
            return image("image/bmp");
    }
    return std::nullopt;
}

std::optional<SniffedMedia> icon(std::string_view head)
{
    // The explicit length 4 is needed: built from the bare literal, the view would end at the
    // first zero byte and match any input. 22 bytes are the 6-byte header and one 16-byte
    // directory entry.
    if (head.size() < 22 || !head.starts_with(std::string_view("\0\0\1\0", 4)))
        return std::nullopt;
    // Bytes 4 and 5 count the images, and byte 9 is the reserved byte of the first entry (6 + 3),
    // which must be zero.
    bool const has_images = byte_at(head, 4) != 0 || byte_at(head, 5) != 0;
    if (!has_images || byte_at(head, 9) != 0)
        return std::nullopt;
    return image("image/x-icon");
}

// An ISO base media file (MP4, QuickTime, M4A, AVIF, HEIF): a leading "ftyp" box names its brand.
std::optional<SniffedMedia> iso_media(std::string_view head)
{
    if (head.size() < 16 || head.substr(4, 4) != "ftyp")
        return std::nullopt;
    auto const box_size = big_endian_32(head, 0);
    // A box of 16 bytes holds its size, "ftyp", the brand and the minor version. 00 00 00 20 gives
    // 32 and passes; a size beyond the head length is taken as a sign of other data.
    if (box_size < 16 || box_size > MEDIA_HEAD_BYTES)
        return std::nullopt;
    auto const brand = head.substr(8, 4);
    if (brand == "avif" || brand == "avis")
        return image("image/avif");
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1")
        return image("image/heic");
    if (brand == "qt  ")
        return video("video/quicktime");
    if (brand == "M4A " || brand == "M4B ")
        return audio("audio/mp4");
    // Brands not listed above, such as "isom", count as MP4 video.
    return video("video/mp4");
}

// MPEG audio frames (MP3) and ADTS (raw AAC) begin with a frame header whose fields have reserved values; a
// header that uses one is not one. 0xFF never starts UTF-8 text.
std::optional<SniffedMedia> mpeg_audio(std::string_view head)
{
    // An ID3 tag stands before the frames, so the frame header is not at the start and the tag's
    // version byte is checked in its place.
    if (head.starts_with("ID3") && head.size() >= 10 && byte_at(head, 3) >= 2 && byte_at(head, 3) <= 4)
        return audio("audio/mpeg");
    if (head.size() < 4 || byte_at(head, 0) != 0xFF || (byte_at(head, 1) & 0xE0) != 0xE0)
        return std::nullopt;
    auto const second = byte_at(head, 1);
    auto const third = byte_at(head, 2);
    // ADTS has to be told apart first: its two layer bits are zero, a value that valid_layer below
    // rejects. The mask leaves out the version bit and the checksum bit. For FF F1 50 the masked
    // byte is F0 and the rate index is 4, below 13, so it is AAC.
    if ((second & 0xF6) == 0xF0)
        return ((third >> 2) & 0x0F) < 13 ? audio("audio/aac") : std::nullopt;
    bool const valid_version = ((second >> 3) & 0x03) != 0x01;
    bool const valid_layer = ((second >> 1) & 0x03) != 0x00;
    bool const valid_bitrate = (third >> 4) != 0x0F;
    bool const valid_rate = ((third >> 2) & 0x03) != 0x03;
    // FF FB 90 passes: version 3, layer 1, bitrate 9 and rate 0 are all allowed values.
    if (valid_version && valid_layer && valid_bitrate && valid_rate)
        return audio("audio/mpeg");
    return std::nullopt;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_space(std::string_view& text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
}

// Removes everything up to and including `end`; false when `end` does not come.
bool skip_past(std::string_view& text, std::string_view end)
{
    auto const at = text.find(end);
    if (at == std::string_view::npos)
        return false;
    text.remove_prefix(at + end.size());
    return true;
}

// An SVG document: text whose first element, after an XML declaration, comments and a document type, is <svg>.
std::optional<SniffedMedia> svg(std::string_view head)
{
    if (!looks_like_text(head))
        return std::nullopt;
    if (head.starts_with("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    // Each pass drops one prologue part and the space before it, so the loop ends at the first
    // thing that is neither. A part whose end lies outside the head means no SVG.
    while (true) {
        skip_space(head);
        if (head.starts_with("<?xml")) {
            if (!skip_past(head, "?>"))
                return std::nullopt;
        } else if (head.starts_with("<!--")) {
            if (!skip_past(head, "-->"))
                return std::nullopt;
        } else if (head.starts_with("<!DOCTYPE")) {
            // A '[' before the first '>' opens an internal subset, whose declarations contain '>'
            // themselves. In `<!DOCTYPE svg [<!ENTITY a "b">]>` the search must therefore run to
            // "]>" and not stop after the entity.
            auto const subset = head.find('[');
            auto const end = head.find('>');
            bool const skipped = subset != std::string_view::npos && subset < end ? skip_past(head, "]>") : skip_past(head, ">");
            if (!skipped)
                return std::nullopt;
        } else {
            break;
        }
    }
    if (!head.starts_with("<svg") || head.size() < 5)
        return std::nullopt;
    // The character after the name has to end it, or an element such as <svgfoo> would pass.
    char const next = head[4];
    if (is_space(next) || next == '>' || next == '/')
        return image(SVG_TYPE);
    return std::nullopt;
}

// `text` without the first bytes of a UTF-8 character that its end cuts off.
std::string_view without_cut_character(std::string_view text)
{
    // Walks back over continuation bytes to the lead byte, which tells the full length. A text
    // ending in E2 82 finds E2 at back 2 with length 3, so both bytes go; with E2 82 AC the length
    // equals back and all stays. Three steps are enough, because a four-byte character with three
    // continuation bytes is complete.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        auto const byte = byte_at(text, text.size() - back);
        if ((byte & 0xC0) == 0x80)
            continue;
        std::size_t const length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? text.substr(0, text.size() - back) : text;
    }
    return text;
}

std::optional<MediaKind> kind_of_type(std::string_view type)
{
    if (type.starts_with("image/"))
        return MediaKind::Image;
    if (type.starts_with("video/"))
        return MediaKind::Video;
    if (type.starts_with("audio/"))
        return MediaKind::Audio;
    return std::nullopt;
}

}

std::optional<SniffedMedia> sniff_media(std::string_view head)
{
    if (head.starts_with("\x89PNG\r\n\x1A\n"))
        return image("image/png");
    if (head.starts_with("\xFF\xD8\xFF"))
        return image("image/jpeg");
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a"))
        return image("image/gif");
    // WebM and Matroska share this signature; the document type inside the header tells them
    // apart.
    if (head.starts_with("\x1A\x45\xDF\xA3"))
        return video(head.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska");
    // The length is given because the signature includes a zero byte. Ogg carries sound as well as
    // video, so it counts as sound unless "theora" shows up early.
    if (head.starts_with(std::string_view("OggS\0", 5)))
        return head.substr(0, 64).find("theora") != std::string_view::npos ? video("video/ogg") : audio("audio/ogg");
    if (head.starts_with("fLaC"))
        return audio("audio/flac");
    // The order puts SVG last, as its test may read the whole head while the others look at a few
    // fixed bytes.
    for (auto sniff : { riff, bitmap, icon, iso_media, mpeg_audio, svg }) {
        if (auto found = sniff(head))
            return found;
    }
    return std::nullopt;
}

bool looks_like_text(std::string_view head)
{
    // A character that the end of the head cuts off counts as text.
    auto const text = without_cut_character(head);
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed, and accented
    // letters would count as control characters.
    return is_valid_utf8(text) && std::ranges::none_of(text, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
    });
}

std::string_view served_media_type(SniffedMedia const& sniffed, std::string_view by_extension)
{
    // Empty for types outside the three kinds, such as "text/plain"; the sniffed type is then
    // served.
    auto const named = kind_of_type(by_extension);
    bool const same_kind = named == sniffed.kind
        || (named && *named != MediaKind::Image && sniffed.kind != MediaKind::Image);
    // SVG is markup and the other pictures are not, so one never stands in for the other: an SVG
    // named .png is served as SVG, while a JPEG named .png keeps image/png.
    bool const same_drawing = (by_extension == SVG_TYPE) == (sniffed.media_type == SVG_TYPE);
    // The result may be a view of the caller's `by_extension`, so that text must outlive it.
    return same_kind && same_drawing ? by_extension : sniffed.media_type;
}

}
