// The flow-trust file reader: any text either reads as a trust file or is refused with a message; what reads is
// written back and read again unchanged (see record_round_trip.h).

#include "flows/flow_trust_records.h"
#include "record_round_trip.h"

using namespace zolta;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto file = parse_trust_file(fuzz::as_text(data, size));
    if (!file) {
        FUZZ_CHECK(!file.error().empty());
        return 0;
    }
    fuzz::check_round_trip(*file, [](std::string const& text) { return parse_trust_file(text); },
        [](TrustFile const& record) { return trust_file_text(record); });
    return 0;
}
