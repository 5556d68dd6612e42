#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolta::state {

// The port of the worker when QUORVEX_WORKER_PORT fixes it: an unsigned 16-bit decimal number (zero included).
std::optional<std::uint16_t> parse_worker_port(std::string_view text);

// `preferred` when a listener can be opened on it for `host`; otherwise a port the system picks for the host;
// `preferred` again when even that fails. The port is free when this returns but not reserved.
std::uint16_t pick_worker_port(std::string const& host, std::uint16_t preferred);

}
