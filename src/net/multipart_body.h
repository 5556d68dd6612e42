#pragma once

// Reading a multipart/form-data request body part by part. The HTTP server hands such bodies to handlers as
// raw bytes; a handler that takes uploads walks the parts in order with this reader and keeps only the part
// it wants, so the parts it skips are never copied.

#include <cstddef>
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

class MultipartReader {
public:
    // `body` must outlive the reader; the contents it answers point into it.
    MultipartReader(std::string_view body, std::string_view boundary);

    // The head of the next part, skipping the content of the current part when it was not read. Nothing once
    // the closing delimiter is reached. Fails when no well-formed head stands where the next part must begin
    // (also when the body ends without a closing delimiter).
    Result<std::optional<MultipartPartHead>> next_part();

    // The content of the part whose head was read last. Fails when the body ends before the delimiter that
    // closes the part, or when no head was read before.
    Result<std::string_view> read_content();

private:
    enum class Position {
        BeforeFirstPart,
        InContent,    // a head was read; the content is next
        AfterContent, // just past a delimiter that followed a part's content
        Finished,
    };

    // The offset of the next "\r\n--boundary" at or after `from`.
    std::optional<std::size_t> find_delimiter(std::size_t from) const;
    Result<MultipartPartHead> read_head();

    std::string_view m_body;
    std::string m_delimiter;
    std::size_t m_offset { 0 };
    Position m_position { Position::BeforeFirstPart };
};

}
