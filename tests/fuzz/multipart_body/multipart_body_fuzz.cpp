// The multipart/form-data reader of uploads. The input is a Content-Type value, then the body. Properties: a
// boundary is only ever answered for that media type and within the format's length; walking the parts ends;
// the heads found do not depend on whether the contents were read or skipped; every content is a piece of the
// body that holds no delimiter; after a failure no further part is handed out; a body read from a file a small
// window at a time (as a large upload is) gives exactly what the same body in memory gives.

#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "fuzz_support.h"
#include "net/multipart_body.h"

using namespace zolta;

namespace {

struct Head {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    bool operator==(Head const&) const = default;
};

struct Walk {
    std::vector<Head> heads;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> contents;
    bool failed = false;
    bool operator==(Walk const&) const = default;
};

// The body in a file of its own, which the reader reads through its descriptor.
class BodyFile {
public:
    explicit BodyFile(std::string_view body)
        : m_fd(::memfd_create("multipart-body", MFD_CLOEXEC))
    {
        FUZZ_CHECK(m_fd.is_open());
        FUZZ_CHECK(::pwrite(m_fd.get(), body.data(), body.size(), 0) == static_cast<ssize_t>(body.size()));
    }
    int descriptor() const { return m_fd.get(); }

private:
    UniqueFd m_fd;
};

// Reads every part, reading the content of those whose bit in `read_mask` is set.
Walk walk(net::MultipartReader reader, std::string_view body, std::string const& boundary, std::uint8_t read_mask)
{
    Walk result;
    // Every part takes at least a delimiter of its own, so a body cannot hold more parts than bytes.
    for (std::size_t steps = 0; steps <= body.size() + 1; ++steps) {
        auto part = reader.next_part();
        if (!part) {
            FUZZ_CHECK(part.error() == net::MULTIPART_PARSE_ERROR);
            result.failed = true;
            // Nothing after a fault can be trusted: no further part is ever handed out.
            auto again = reader.next_part();
            FUZZ_CHECK(!again || !*again);
            return result;
        }
        if (!*part)
            return result;
        auto& head = **part;
        result.heads.push_back({ head.name, head.filename, head.content_type });
        if (!(read_mask >> (result.heads.size() % 8) & 1))
            continue;
        auto content = reader.read_content();
        if (!content) {
            result.failed = true;
            return result;
        }
        FUZZ_CHECK(content->offset <= body.size() && content->size <= body.size() - content->offset);
        FUZZ_CHECK(content->in(body).find("\r\n--" + boundary) == std::string_view::npos);
        result.contents.emplace_back(content->offset, content->size);
        // A content is read once: a second read fails.
        FUZZ_CHECK(!reader.read_content());
    }
    fuzz::property_failed(__FILE__, __LINE__, "the walk ends", {});
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::InputReader input(fuzz::as_text(data, size));
    auto const read_mask = input.byte();
    auto const content_type = input.text();
    auto const body = input.rest();

    auto boundary = net::multipart_boundary(content_type);
    if (!boundary)
        return 0;
    FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);

    auto const in_memory = [&](std::uint8_t mask) { return walk(net::MultipartReader(body, *boundary), body, *boundary, mask); };
    auto const reading_all = in_memory(0xFF);
    auto const skipping_all = in_memory(0x00);
    auto const mixed = in_memory(read_mask);
    // Skipping a part finds the same next delimiter that reading it does.
    FUZZ_CHECK(reading_all.heads == skipping_all.heads);
    FUZZ_CHECK(reading_all.heads == mixed.heads);
    FUZZ_CHECK(reading_all.failed == skipping_all.failed);

    // Windows far smaller than a head or a delimiter, so that every search runs across their edges.
    BodyFile const file(body);
    auto const window = std::size_t { 1 } + (read_mask & 0x3F);
    auto const from_file = walk(net::MultipartReader(file.descriptor(), body.size(), *boundary, window), body, *boundary, read_mask);
    FUZZ_CHECK(from_file == mixed);
    return 0;
}
