#pragma once

// Reading a multipart/form-data request body part by part. The HTTP server hands such bodies to handlers as
// raw bytes, or as the file it wrote them to; a handler that takes uploads walks the parts in order with this
// reader and keeps only the part it wants, so the parts it skips are never copied. A body in a file is read a
// window at a time, so that walking it takes little memory whatever its size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta::net {

// The text of every failure of the reader: the body is not well-formed multipart/form-data.
inline constexpr std::string_view MULTIPART_PARSE_ERROR = "Error parsing `multipart/form-data` request";

// The boundary named by a Content-Type value whose media type is multipart/form-data (ASCII case ignored);
// nothing for another media type, or when the boundary parameter is missing, empty or longer than 70
// characters.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// What the head of one part says about it.
struct MultipartPartHead {
    // The field name from Content-Disposition.
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

// Where a part's content lies in the body.
struct MultipartContent {
    std::uint64_t offset { 0 };
    std::uint64_t size { 0 };

    // The content's bytes, in a body held in memory.
    std::string_view in(std::string_view body) const { return body.substr(offset, size); }
};

// The longest line a part's head may have: a longer one fails as a malformed head, so that a hostile head
// never has to be held whole.
inline constexpr std::size_t MAX_PART_HEAD_LINE = 64 * 1024;

class MultipartReader {
public:
    // A body in memory, which must outlive the reader.
    MultipartReader(std::string_view body, std::string_view boundary);
    // A body of `size` bytes in the file open as `descriptor`, which must stay open while the reader is used.
    // It is read `window` bytes at a time.
    MultipartReader(int descriptor, std::uint64_t size, std::string_view boundary, std::size_t window = 64 * 1024);
    ~MultipartReader();
    MultipartReader(MultipartReader&&) noexcept;
    MultipartReader& operator=(MultipartReader&&) noexcept;

    // The head of the next part, skipping the content of the current part when it was not read. Nothing once
    // the closing delimiter is reached. Fails when no well-formed head stands where the next part must begin
    // (also when the body ends without a closing delimiter).
    Result<std::optional<MultipartPartHead>> next_part();

    // Where the content of the part whose head was read last lies. Fails when the body ends before the delimiter
    // that closes the part, or when no head was read before.
    Result<MultipartContent> read_content();

    class Source;

private:
    enum class Position {
        BeforeFirstPart,
        InContent,    // a head was read; the content is next
        AfterContent, // just past a delimiter that followed a part's content
        Finished,
    };

    // The offset of the next "\r\n--boundary" at or after `from`.
    Result<std::optional<std::uint64_t>> find_delimiter(std::uint64_t from);
    Result<MultipartPartHead> read_head();

    std::unique_ptr<Source> m_source;
    std::string m_delimiter;
    std::uint64_t m_offset { 0 };
    Position m_position { Position::BeforeFirstPart };
};

}
