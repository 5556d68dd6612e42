// The settings file reader: any text either reads as a configuration or is refused with a message; what reads
// is written back and read again unchanged (see record_round_trip.h).

#include "json/record_codec.h"
#include "record_round_trip.h"
#include "state/settings_file.h"

using namespace zolta;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto config = json::parse_record<PersistedConfig>(fuzz::as_text(data, size));
    if (!config) {
        FUZZ_CHECK(!config.error().empty());
        return 0;
    }
    (void)helpers::is_empty_config(*config);
    fuzz::check_round_trip(*config, [](std::string const& text) { return json::parse_record<PersistedConfig>(text); },
        [](PersistedConfig const& record) { return helpers::serialize_config(record); });
    return 0;
}
