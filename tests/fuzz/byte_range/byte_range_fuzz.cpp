// The Range header of media and library downloads. The input is eight bytes of resource size, then the header.
// Properties: a partial answer always lies inside the resource (first <= last < size), an open-ended one runs to
// the last byte; the range it answers, written as a header again, answers the same range.

#include <cstring>

#include <fmt/format.h>

#include "fuzz_support.h"
#include "platform/byte_range.h"

using namespace zolta;
using platform::RangeRequest;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::InputReader input(fuzz::as_text(data, size));
    std::uint64_t resource_size = 0;
    for (int index = 0; index < 8; ++index)
        resource_size = resource_size << 8 | input.byte();
    // Small sizes are where the edges are; keep most of them small.
    if (resource_size >> 63)
        resource_size &= 0xFFFF;
    auto const header = input.rest();

    auto const range = platform::parse_range(header, resource_size);
    FUZZ_CHECK(platform::parse_range(std::nullopt, resource_size).kind == RangeRequest::Kind::Whole);
    if (range.kind != RangeRequest::Kind::Partial)
        return 0;
    FUZZ_CHECK(range.first <= range.last);
    FUZZ_CHECK(range.last < resource_size);
    if (range.open_ended)
        FUZZ_CHECK(range.last == resource_size - 1);

    auto const again = platform::parse_range(fmt::format("bytes={}-{}", range.first, range.last), resource_size);
    FUZZ_CHECK(again.kind == RangeRequest::Kind::Partial);
    FUZZ_CHECK(again.first == range.first && again.last == range.last);
    return 0;
}
