#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zolta::platform {

// What a Range header asks of a resource of a known size.
struct RangeRequest {
    enum class Kind {
        Whole,         // no usable range: answer the whole resource (200)
        Partial,       // answer bytes first..last, both included (206)
        Unsatisfiable, // the range lies outside the resource (416)
    };
    Kind kind { Kind::Whole };
    std::uint64_t first { 0 };
    std::uint64_t last { 0 };
    bool open_ended { false }; // "bytes=first-": the client takes whatever part of the rest it is given
};

// Reads a single "bytes=first-last", "bytes=first-" or "bytes=-suffix" range. Headers that are malformed, use
// another unit or ask for several ranges are ignored (the whole resource is served), as the HTTP rules allow.
RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size);

}
