/*
 * Draws a small picture in memory as one palette index per pixel and wraps it as a PNG without an
 * image or compression library. The seed's checksum picks the band colour, the pixel rows go
 * through `stored_zlib`, and `append_chunk` adds each part to the growing string, so the calls
 * must follow the file's chunk order. Nothing is kept between calls: equal seeds give equal bytes.
 */
#include "page_picture.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace standin {

namespace {

constexpr std::uint32_t WIDTH = 160;
constexpr std::uint32_t HEIGHT = 100;
constexpr std::uint32_t BAR_ROWS = 12;
constexpr std::uint32_t BAND_TOP = 30;
constexpr std::uint32_t BAND_ROWS = 16;
// A deflate block that is stored rather than compressed holds at most this many bytes.
constexpr std::size_t MAX_STORED_BLOCK = 65535;

// Index n selects bytes 3n to 3n + 2 of the palette array, so the two must keep the same order.
enum PaletteIndex : unsigned char {
    Page = 0,
    Bar = 1,
    Band = 2,
    Text = 3,
};

std::uint32_t crc32_of(std::string_view bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char const byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Reducing both sums at each byte keeps them below 65521, so each fits its 16-bit half. The single
// byte 97 gives 98 and 98, hence 0x00620062; empty input gives 1.
std::uint32_t adler32_of(std::string_view bytes)
{
    std::uint32_t low = 1;
    std::uint32_t high = 0;
    for (unsigned char const byte : bytes) {
        low = (low + byte) % 65521u;
        high = (high + low) % 65521u;
    }
    return (high << 16) | low;
}

void append_big_endian(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFFu));
}

void append_chunk(std::string& png, std::string_view type, std::string_view data)
{
    append_big_endian(png, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length, so those two are joined first.
    std::string typed(type);
    typed += data;
    png += typed;
    append_big_endian(png, crc32_of(typed));
}

// A zlib stream of stored deflate blocks: larger than a compressed one, but needs no compressor.
std::string stored_zlib(std::string_view raw)
{
    std::string out = { '\x78', '\x01' };
    std::size_t offset = 0;
    // The body runs once even for empty input, because the stream needs a block marked as last.
    do {
        std::size_t const length = std::min(MAX_STORED_BLOCK, raw.size() - offset);
        bool const last = offset + length == raw.size();
        out.push_back(last ? '\x01' : '\x00');
        out.push_back(static_cast<char>(length & 0xFFu));
        out.push_back(static_cast<char>((length >> 8) & 0xFFu));
        // The length is repeated with its bits inverted; a decoder rejects the block if the two
        // disagree.
        out.push_back(static_cast<char>(~length & 0xFFu));
        out.push_back(static_cast<char>((~length >> 8) & 0xFFu));
        out.append(raw.substr(offset, length));
        offset += length;
    } while (offset < raw.size());
    append_big_endian(out, adler32_of(raw));
    return out;
}

}

std::string page_picture_png(std::string_view seed)
{
    std::uint32_t const hash = crc32_of(seed);
    // Each band channel lies between 64 and 191, so the band can't match the white page.
    std::array<unsigned char, 12> const palette = {
        0xFF, 0xFF, 0xFF, // page
        0x3C, 0x40, 0x48, // window bar
        static_cast<unsigned char>(0x40 + (hash & 0x7Fu)), static_cast<unsigned char>(0x40 + ((hash >> 8) & 0x7Fu)),
        static_cast<unsigned char>(0x40 + ((hash >> 16) & 0x7Fu)), // band
        0xC8, 0xCC, 0xD4, // lines of "text"
    };

    std::string raw;
    raw.reserve((WIDTH + 1) * HEIGHT);
    for (std::uint32_t row = 0; row < HEIGHT; ++row) {
        raw.push_back('\0'); // no filter
        for (std::uint32_t column = 0; column < WIDTH; ++column) {
            // Text lines are three rows high, every eighth row from 54. Row 54 fills columns 10 to
            // 131, since 54 * 7 % 40 is 18.
            PaletteIndex index = Page;
            if (row < BAR_ROWS)
                index = Bar;
            else if (row >= BAND_TOP && row < BAND_TOP + BAND_ROWS && column >= 10 && column < WIDTH - 10)
                index = Band;
            else if (row >= BAND_TOP + BAND_ROWS + 8 && (row - BAND_TOP - BAND_ROWS) % 8 < 3 && column >= 10
                && column < WIDTH - 10 - (row * 7) % 40)
                index = Text;
            raw.push_back(static_cast<char>(index));
        }
    }

    std::string png = "\x89PNG\r\n\x1A\n";
    std::string header;
    append_big_endian(header, WIDTH);
    append_big_endian(header, HEIGHT);
    // A character list keeps the zero bytes, where a plain literal would end at the first.
    header += std::string { '\x08', '\x03', '\x00', '\x00', '\x00' }; // 8-bit palette indices
    append_chunk(png, "IHDR", header);
    append_chunk(png, "PLTE", std::string_view(reinterpret_cast<char const*>(palette.data()), palette.size()));
    append_chunk(png, "IDAT", stored_zlib(raw));
    append_chunk(png, "IEND", {});
    return png;
}

}
