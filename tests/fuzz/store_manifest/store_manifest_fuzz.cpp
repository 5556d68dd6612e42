// The store's install manifest reader: any text either reads as a manifest or is refused with a message; what
// reads is written back and read again unchanged (see record_round_trip.h).

#include "record_round_trip.h"
#include "store/install_manifest.h"

using namespace zolta;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto manifest = store::parse_manifest(fuzz::as_text(data, size));
    if (!manifest) {
        FUZZ_CHECK(!manifest.error().empty());
        return 0;
    }
    fuzz::check_round_trip(*manifest, [](std::string const& text) { return store::parse_manifest(text); },
        [](store::Manifest const& record) { return store::manifest_text(record); });
    return 0;
}
