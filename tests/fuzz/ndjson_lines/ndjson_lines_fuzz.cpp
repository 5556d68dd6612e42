// The reader of the worker's newline-delimited JSON streams. The first input byte picks how the rest is cut into
// chunks, as a network would cut it. Properties: the lines do not depend on where the chunks were cut; every
// line handed out is valid UTF-8, not empty, free of line feeds and of white space at either end; an
// unfinished line is reported exactly when bytes follow the last line feed; a handler that stops the reader
// gets no further line.

#include <vector>

#include "core/text.h"
#include "fuzz_support.h"
#include "net/ndjson_reader.h"

using namespace zolta;

namespace {

struct Reading {
    std::vector<std::string> lines;
    bool partial = false;
};

// Feeds the stream in chunks whose sizes follow from `cut`; cut 0 feeds it whole.
Reading read_in_chunks(std::string_view stream, std::uint8_t cut)
{
    NdjsonLineReader reader;
    Reading reading;
    std::size_t offset = 0;
    for (std::size_t chunk_index = 0; offset < stream.size(); ++chunk_index) {
        std::size_t const length = cut == 0 ? stream.size() : 1 + (cut * (chunk_index + 1)) % 23;
        auto const chunk = stream.substr(offset, length);
        offset += chunk.size();
        auto const control = reader.feed(chunk, [&](std::string_view line) {
            reading.lines.emplace_back(line);
            return ReadControl::Continue;
        });
        FUZZ_CHECK(control == ReadControl::Continue);
    }
    reading.partial = reader.has_partial_line();
    return reading;
}

void check_line(std::string_view line)
{
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(is_valid_utf8(line));
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    FUZZ_CHECK(trim(line) == line);
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::InputReader input(fuzz::as_text(data, size));
    auto const cut = input.byte();
    auto const stop_after = input.byte();
    auto const stream = input.rest();

    auto const whole = read_in_chunks(stream, 0);
    auto const chunked = read_in_chunks(stream, cut);
    FUZZ_CHECK(whole.lines == chunked.lines);
    FUZZ_CHECK(whole.partial == chunked.partial);
    auto const last_feed = stream.rfind('\n');
    FUZZ_CHECK(whole.partial == (stream.size() > (last_feed == std::string_view::npos ? 0 : last_feed + 1)));
    for (auto const& line : whole.lines)
        check_line(line);

    // Stopping: the handler that answers Stop at its n-th line is never called again.
    NdjsonLineReader reader;
    std::size_t seen = 0;
    bool stopped = false;
    std::size_t const stop_at = 1 + stop_after % 8;
    for (std::size_t offset = 0; offset < stream.size() && !stopped; offset += 7) {
        auto control = reader.feed(stream.substr(offset, 7), [&](std::string_view line) {
            FUZZ_CHECK(seen < whole.lines.size() && line == whole.lines[seen]);
            ++seen;
            return seen == stop_at ? ReadControl::Stop : ReadControl::Continue;
        });
        stopped = control == ReadControl::Stop;
    }
    FUZZ_CHECK(seen == std::min(stop_at, whole.lines.size()));
    FUZZ_CHECK(stopped == (whole.lines.size() >= stop_at));
    return 0;
}
