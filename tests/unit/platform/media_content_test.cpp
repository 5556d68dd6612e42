/*
 * Checks how a file's first bytes and its name together settle the media type it is served under.
 * The bytes are sniffed for a known format or judged to be text or binary, and a sniffed type is
 * then weighed against the one its extension suggests. The sniffing and serving tests are tables
 * of input and expected type, with "" standing for no match.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/media_content.h"

using namespace zolta::platform;

namespace {

// The whole literal, zero bytes included.
template<std::size_t Size>
std::string bytes(char const (&text)[Size])
{
    // Size counts the literal's closing zero, hence the minus one. A string built from the pointer
    // alone would stop at the first zero byte, which for the PNG row is after 8 bytes.
    return std::string(text, Size - 1);
}

}

TEST(MediaContent, KnowsPicturesVideosAndSoundsByTheirOwnBytes)
{
    // Shared openings need a second look: RIFF is decided by the four letters at offset 8 (WEBP,
    // AVI, WAVE, but not JUNK), ftyp by the brand after it, and OggS by the codec name. BM alone
    // is not enough either, as the BMW text shows. Some literals are split before ftyp because f
    // is a hex digit and would be read as part of the escape.
    struct Case {
        std::string head;
        char const* type; // "" for nothing
    } const cases[] = {
        { bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"), "image/png" },
        { bytes("\xFF\xD8\xFF\xE0\0\x10JFIF"), "image/jpeg" },
        { bytes("GIF89a\x01\0\x01\0"), "image/gif" },
        { bytes("RIFF\x24\0\0\0WEBPVP8 "), "image/webp" },
        { bytes("BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"), "image/bmp" },
        { bytes("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\x68\x04\0\0\x16\0\0\0"), "image/x-icon" },
        { bytes("\0\0\0\x1C" "ftypavif\0\0\0\0avifmif1"), "image/avif" },
        { "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml" },
        { "\xEF\xBB\xBF <?xml version='1.0'?>\n<!-- drawn -->\n<!DOCTYPE svg [<!ENTITY a 'b'>]>\n<svg>", "image/svg+xml" },
        { bytes("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"), "video/mp4" },
        { bytes("\0\0\0\x14" "ftypqt  \0\0\0\0qt  "), "video/quicktime" },
        { bytes("\0\0\0\x18" "ftypM4A \0\0\0\0M4A isom"), "audio/mp4" },
        { bytes("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"), "video/webm" },
        { bytes("\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\x82\x88matroska"), "video/x-matroska" },
        { bytes("RIFF\x24\0\0\0AVI LIST"), "video/x-msvideo" },
        { bytes("OggS\0\x02\0\0\0\0\0\0\0\0\x01vorbis"), "audio/ogg" },
        { bytes("OggS\0\x02\0\0\0\0\0\0\0\0\x80theora"), "video/ogg" },
        { bytes("RIFF\x24\0\0\0WAVEfmt "), "audio/wav" },
        { bytes("fLaC\0\0\0\x22"), "audio/flac" },
        { bytes("ID3\x04\0\0\0\0\0\x21"), "audio/mpeg" },
        { bytes("\xFF\xFB\x90\x64\0\0"), "audio/mpeg" },
        { bytes("\xFF\xF1\x50\x80\0\x1F"), "audio/aac" },
        // Text and other files, whatever they are named.
        { "api_key=abc\n", "" },
        { R"({"apiKey":"abc"})", "" },
        { "BMW service notes: oil, brakes, tyres\n", "" },
        { "<svgfont/>", "" },
        { "<html><svg></svg></html>", "" },
        { bytes("RIFF\x24\0\0\0JUNKdata"), "" },
        { bytes("\0\0\0\x18" "ftyp"), "" },
        { bytes("\xFF\xFF\xFF\xFF\0\0"), "" },
        { bytes("SQLite format 3\0"), "" },
        { "", "" },
    };
    for (auto const& test : cases) {
        auto sniffed = sniff_media(test.head);
        // No match becomes "" to fit the table, and PrintToString escapes the raw bytes so that a
        // failure stays readable.
        EXPECT_EQ(sniffed ? std::string(sniffed->media_type) : "", test.type) << testing::PrintToString(test.head);
    }
}

TEST(MediaContent, TellsTextFromBinary)
{
    // Line ends, tabs, form feeds and multi-byte UTF-8 letters all count as text.
    EXPECT_TRUE(looks_like_text("ghi chú\r\n\tđã xong\f"));
    EXPECT_TRUE(looks_like_text(""));
    // A character cut off by the end of the head is still text.
    EXPECT_TRUE(looks_like_text("ch\xC3"));
    EXPECT_FALSE(looks_like_text(bytes("a\0b")));
    EXPECT_FALSE(looks_like_text("\x1B[31mred"));
    // E9 announces a three-byte UTF-8 character but a space follows, so the text is broken in its
    // middle, unlike the C3 above, which is simply the last byte.
    EXPECT_FALSE(looks_like_text("caf\xE9 latin-1"));
    EXPECT_FALSE(looks_like_text(bytes("\xFF\xFEh\0i\0")));
}

TEST(MediaContent, ServesASniffedFileUnderItsOwnNameWhenTheKindAgrees)
{
    // The extension's type wins if the kinds agree, and audio and video agree with each other,
    // since containers such as MP4 and Ogg hold either: video/mp4 bytes named as audio/mp4 go out
    // as audio/mp4. SVG and other pictures do not stand in for each other in either direction, so
    // there the sniffed type is kept.
    struct Case {
        SniffedMedia sniffed;
        char const* by_extension;
        char const* served;
    } const cases[] = {
        { { MediaKind::Video, "video/x-matroska" }, "video/webm", "video/webm" },
        { { MediaKind::Video, "video/mp4" }, "audio/mp4", "audio/mp4" },
        { { MediaKind::Audio, "audio/ogg" }, "video/ogg", "video/ogg" },
        { { MediaKind::Image, "image/png" }, "image/jpeg", "image/jpeg" },
        { { MediaKind::Image, "image/png" }, "video/mp4", "image/png" },
        { { MediaKind::Image, "image/png" }, "image/svg+xml", "image/png" },
        { { MediaKind::Image, "image/svg+xml" }, "image/png", "image/svg+xml" },
        { { MediaKind::Audio, "audio/mpeg" }, "text/plain; charset=utf-8", "audio/mpeg" },
        { { MediaKind::Image, "image/gif" }, "application/octet-stream", "image/gif" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(served_media_type(test.sniffed, test.by_extension), test.served) << test.by_extension;
}
