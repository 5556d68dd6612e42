/*
 * Stateless text helpers that form the worker's base URL and signal path and vet header values.
 */
#include "worker/worker_protocol.h"

#include <fmt/format.h>

#include "net/url_text.h"

namespace zolta {

std::string worker_base_url(std::string_view host, std::uint16_t port)
{
    // A colon marks an IPv6 literal; one already bracketed stays as is, so ::1 and [::1] give the
    // same URL.
    bool const needs_brackets = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (needs_brackets)
        return fmt::format("http://[{}]:{}", host, port);
    return fmt::format("http://{}:{}", host, port);
}

std::string worker_signal_path(std::string_view run_id)
{
    return "/runner/signal/" + encode_path_segment(run_id);
}

bool is_valid_header_value(std::string_view text)
{
    for (char character : text) {
        auto byte = static_cast<unsigned char>(character);
        // Line breaks, DEL and every non-ASCII UTF-8 byte fail here.
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    // Empty text also passes.
    return true;
}

}
