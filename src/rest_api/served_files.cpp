/*
 * Answers three questions about files the API hands out: which content type goes with a path, what
 * name a piece of media gets from its bytes, and whether a path lies in a folder that may be
 * served. The content type comes from a binary search in a sorted extension table. Names come from
 * a SipHash-1-3 hasher that takes input in pieces of any size, so content in memory and content
 * read through a descriptor get the same name. The folder check builds its list of roots anew on
 * each call.
 */
#include "rest_api/served_files.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/path_equality.h"
#include "net/spool_file.h"
#include "state/library_media_types.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

namespace {

struct ServedType {
    std::string_view extension;
    std::string_view content_type;
};

constexpr auto SERVED_TYPES = std::to_array<ServedType>({
    { "avi", "video/x-msvideo" },
    { "bmp", "image/bmp" },
    { "csv", "text/csv; charset=utf-8" },
    { "doc", "application/msword" },
    { "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
    { "gif", "image/gif" },
    { "html", "text/html; charset=utf-8" },
    { "jpeg", "image/jpeg" },
    { "jpg", "image/jpeg" },
    { "json", "application/json; charset=utf-8" },
    { "log", "text/plain; charset=utf-8" },
    { "m4v", "video/x-m4v" },
    { "md", "text/markdown; charset=utf-8" },
    { "mkv", "video/x-matroska" },
    { "mov", "video/quicktime" },
    { "mp4", "video/mp4" },
    { "pdf", "application/pdf" },
    { "png", "image/png" },
    { "ppt", "application/vnd.ms-powerpoint" },
    { "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
    { "svg", "image/svg+xml" },
    { "tsv", "text/tab-separated-values; charset=utf-8" },
    { "txt", "text/plain; charset=utf-8" },
    { "webm", "video/webm" },
    { "webp", "image/webp" },
    { "xls", "application/vnd.ms-excel" },
    { "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
    { "xml", "application/xml; charset=utf-8" },
    { "zip", "application/zip" },
});

static_assert(std::ranges::is_sorted(SERVED_TYPES, {}, &ServedType::extension), "kept sorted for the lookup");

constexpr std::string_view UNKNOWN_CONTENT_TYPE = "application/octet-stream";

// The initial state constants of SipHash ("somepseudorandomlygeneratedbytes").
constexpr std::uint64_t SIP_INIT0 = 0x736f6d6570736575ULL;
constexpr std::uint64_t SIP_INIT1 = 0x646f72616e646f6dULL;
constexpr std::uint64_t SIP_INIT2 = 0x6c7967656e657261ULL;
constexpr std::uint64_t SIP_INIT3 = 0x7465646279746573ULL;
// One round per block and three at the end make this SipHash-1-3. Changing either count changes
// the names media_file_name gives to the same content.
constexpr int SIP_COMPRESSION_ROUNDS = 1;
constexpr int SIP_FINALIZATION_ROUNDS = 3;

// Mixes the four words in place. Each statement uses results of earlier ones, so their order is
// part of the hash.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3)
{
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

}

std::string_view guess_mime_type(std::filesystem::path const& path)
{
    auto extension = lowered_extension(path);
    if (!extension)
        return UNKNOWN_CONTENT_TYPE;
    // The search gives the first entry not below the extension, which may be a different one:
    // "mpg" lands on "pdf", and "zzz" on the end. Hence both checks before the entry is used.
    auto found = std::ranges::lower_bound(SERVED_TYPES, std::string_view(*extension), {}, &ServedType::extension);
    if (found == SERVED_TYPES.end() || found->extension != *extension)
        return UNKNOWN_CONTENT_TYPE;
    return found->content_type;
}

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1)
    : m_v0(key0 ^ SIP_INIT0)
    , m_v1(key1 ^ SIP_INIT1)
    , m_v2(key0 ^ SIP_INIT2)
    , m_v3(key1 ^ SIP_INIT3)
{
}

void SipHasher13::compress(std::uint64_t block)
{
    m_v3 ^= block;
    for (int round = 0; round < SIP_COMPRESSION_ROUNDS; ++round)
        sip_round(m_v0, m_v1, m_v2, m_v3);
    m_v0 ^= block;
}

void SipHasher13::write(std::string_view bytes)
{
    m_total_length += bytes.size();
    for (unsigned char byte : bytes) {
        // Bytes fill the block from its low end: 0x01 then 0x02 gives 0x0201. The unsigned type
        // keeps bytes from 0x80 up from sign-extending over the rest of the block.
        m_tail |= static_cast<std::uint64_t>(byte) << (8 * m_tail_length);
        if (++m_tail_length == 8) {
            compress(m_tail);
            m_tail = 0;
            m_tail_length = 0;
        }
    }
}

void SipHasher13::write_u64_le(std::uint64_t value)
{
    std::array<char, 8> bytes {};
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<char>((value >> (8 * index)) & 0xFF);
    write(std::string_view(bytes.data(), bytes.size()));
}

// Works on copies of the state, so the hasher itself stays unchanged.
std::uint64_t SipHasher13::finish() const
{
    std::uint64_t v0 = m_v0;
    std::uint64_t v1 = m_v1;
    std::uint64_t v2 = m_v2;
    std::uint64_t v3 = m_v3;
    // The top byte holds the total length modulo 256. The tail has at most seven bytes here, so
    // the two don't overlap: after 19 bytes the top byte is 0x13 and the low three are the tail.
    std::uint64_t const last = (m_total_length << 56) | m_tail;
    v3 ^= last;
    for (int round = 0; round < SIP_COMPRESSION_ROUNDS; ++round)
        sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int round = 0; round < SIP_FINALIZATION_ROUNDS; ++round)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string media_file_name(std::string_view content, std::string_view extension)
{
    SipHasher13 hasher(0, 0);
    hasher.write_u64_le(content.size());
    hasher.write(content);
    hasher.write_u64_le(content.size());
    return fmt::format("{:016x}.{}", hasher.finish(), extension);
}

// Must feed the hasher the same sequence as the overload above: length, content, length. With 600
// KiB the reads ask for 256, 256 and 88 KiB.
Result<std::string> media_file_name(int descriptor, std::uint64_t offset, std::uint64_t length, std::string_view extension)
{
    constexpr std::size_t PIECE_BYTES = 256 * 1024;
    SipHasher13 hasher(0, 0);
    hasher.write_u64_le(length);
    std::string piece;
    for (std::uint64_t done = 0; done < length; done += piece.size()) {
        auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_BYTES, length - done));
        TRY(net::read_at(descriptor, offset + done, count, piece));
        // The data ended before the given length. Without this exit the loop would never advance,
        // since it moves on by the bytes actually read.
        if (piece.empty())
            return fail(os_error_text(EIO));
        hasher.write(piece);
    }
    hasher.write_u64_le(length);
    return fmt::format("{:016x}.{}", hasher.finish(), extension);
}

bool is_allowed_file_path(std::filesystem::path const& path, WorkerState& state)
{
    // A variable that isn't set adds no root; the library root is in the list either way.
    std::vector<std::filesystem::path> roots { state.library_root_dir() };
    for (char const* variable : { "USERPROFILE", "HOME" }) {
        if (char const* value = std::getenv(variable))
            roots.push_back(std::filesystem::path(value) / "Downloads");
    }
    return std::ranges::any_of(roots, [&](auto const& root) { return path_within(path, root); });
}

}
