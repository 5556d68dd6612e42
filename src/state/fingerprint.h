#pragma once

#include <cstdint>

#include "state/profile_records.h"

namespace zolta {

// The browser identity of a new profile, derived from a seed alone (the profile's creation time in
// milliseconds), so the same seed always gives the same fingerprint.
ProfileFingerprint generate_fingerprint(std::uint64_t seed);

}
