#pragma once

// What the file, upload, media and library routes share: the content type of a served file, the image type of
// uploaded bytes, the name an upload is stored under, and the tests that keep served paths inside their
// folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/library_media_types.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {

// The content type for a file by its extension (ASCII case ignored); "application/octet-stream" for an
// unknown extension, none, or one that is not valid UTF-8.
std::string_view guess_mime_type(std::filesystem::path const& path);

// SipHash-1-3 with a 128-bit key given as two 64-bit halves, over the bytes written, in order.
class SipHasher13 {
public:
    SipHasher13(std::uint64_t key0, std::uint64_t key1);

    void write(std::string_view bytes);
    void write_u64_le(std::uint64_t value);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t block);

    std::uint64_t m_v0;
    std::uint64_t m_v1;
    std::uint64_t m_v2;
    std::uint64_t m_v3;
    std::uint64_t m_tail { 0 };
    unsigned m_tail_length { 0 };
    std::uint64_t m_total_length { 0 };
};

// The name an upload is stored under: "{:016x}.{ext}", the SipHash-1-3 (key of zeros) of the content length
// as a little-endian 64-bit number, the content, and the length again. The same content always gets the same
// name.
std::string media_file_name(std::string_view content, std::string_view extension);

// The same name for content that lies in a file, `length` bytes from `offset` of the file open as `descriptor`,
// read a piece at a time. Errors are the operating system's text.
Result<std::string> media_file_name(int descriptor, std::uint64_t offset, std::uint64_t length, std::string_view extension);


// True when `path` lies inside the library root or a Downloads folder ($USERPROFILE/Downloads,
// $HOME/Downloads), each root taken as configured without resolving links.
bool is_allowed_file_path(std::filesystem::path const& path, WorkerState& state);

}
