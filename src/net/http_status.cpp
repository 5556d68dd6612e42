/*
 * Maps HTTP status numbers to their standard phrases from a table fixed at compile time. A lookup
 * bisects the table and accepts only an exact match, so a number without an entry yields nothing
 * instead of its neighbour's phrase. The text form builds on that lookup and puts a fixed
 * placeholder where no phrase is found. Nothing here changes at run time, so calls need no order
 * or lock.
 */
#include "net/http_status.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace zolta {

namespace {

// One row of the table. The phrase is a view of a string literal, which lives as long as the
// program, so callers may keep the views they are handed.
struct ReasonPhrase {
    int status;
    std::string_view phrase;
};

// Sorted by status so a lookup can bisect.
constexpr std::array REASON_PHRASES = {
    ReasonPhrase { 100, "Continue" },
    ReasonPhrase { 101, "Switching Protocols" },
    ReasonPhrase { 102, "Processing" },
    ReasonPhrase { 200, "OK" },
    ReasonPhrase { 201, "Created" },
    ReasonPhrase { 202, "Accepted" },
    ReasonPhrase { 203, "Non Authoritative Information" },
    ReasonPhrase { 204, "No Content" },
    ReasonPhrase { 205, "Reset Content" },
    ReasonPhrase { 206, "Partial Content" },
    ReasonPhrase { 207, "Multi-Status" },
    ReasonPhrase { 208, "Already Reported" },
    ReasonPhrase { 226, "IM Used" },
    ReasonPhrase { 300, "Multiple Choices" },
    ReasonPhrase { 301, "Moved Permanently" },
    ReasonPhrase { 302, "Found" },
    ReasonPhrase { 303, "See Other" },
    ReasonPhrase { 304, "Not Modified" },
    ReasonPhrase { 305, "Use Proxy" },
    ReasonPhrase { 307, "Temporary Redirect" },
    ReasonPhrase { 308, "Permanent Redirect" },
    ReasonPhrase { 400, "Bad Request" },
    ReasonPhrase { 401, "Unauthorized" },
    ReasonPhrase { 402, "Payment Required" },
    ReasonPhrase { 403, "Forbidden" },
    ReasonPhrase { 404, "Not Found" },
    ReasonPhrase { 405, "Method Not Allowed" },
    ReasonPhrase { 406, "Not Acceptable" },
    ReasonPhrase { 407, "Proxy Authentication Required" },
    ReasonPhrase { 408, "Request Timeout" },
    ReasonPhrase { 409, "Conflict" },
    ReasonPhrase { 410, "Gone" },
    ReasonPhrase { 411, "Length Required" },
    ReasonPhrase { 412, "Precondition Failed" },
    ReasonPhrase { 413, "Payload Too Large" },
    ReasonPhrase { 414, "URI Too Long" },
    ReasonPhrase { 415, "Unsupported Media Type" },
    ReasonPhrase { 416, "Range Not Satisfiable" },
    ReasonPhrase { 417, "Expectation Failed" },
    ReasonPhrase { 418, "I'm a teapot" },
    ReasonPhrase { 421, "Misdirected Request" },
    ReasonPhrase { 422, "Unprocessable Entity" },
    ReasonPhrase { 423, "Locked" },
    ReasonPhrase { 424, "Failed Dependency" },
    ReasonPhrase { 426, "Upgrade Required" },
    ReasonPhrase { 428, "Precondition Required" },
    ReasonPhrase { 429, "Too Many Requests" },
    ReasonPhrase { 431, "Request Header Fields Too Large" },
    ReasonPhrase { 451, "Unavailable For Legal Reasons" },
    ReasonPhrase { 500, "Internal Server Error" },
    ReasonPhrase { 501, "Not Implemented" },
    ReasonPhrase { 502, "Bad Gateway" },
    ReasonPhrase { 503, "Service Unavailable" },
    ReasonPhrase { 504, "Gateway Timeout" },
    ReasonPhrase { 505, "HTTP Version Not Supported" },
    ReasonPhrase { 506, "Variant Also Negotiates" },
    ReasonPhrase { 507, "Insufficient Storage" },
    ReasonPhrase { 508, "Loop Detected" },
    ReasonPhrase { 510, "Not Extended" },
    ReasonPhrase { 511, "Network Authentication Required" },
};

// The bisection gives wrong answers on an unsorted table, so an entry added out of order stops the
// build here. Equal neighbours still pass this check, and a lookup would then find the first of
// them.
static_assert(std::ranges::is_sorted(REASON_PHRASES, {}, &ReasonPhrase::status));

}

std::optional<std::string_view> http_reason_phrase(int status)
{
    // This finds the first entry whose status is not below the one asked for, which need not be
    // equal: 306 lands on 307 and is turned down by the comparison below, while 600 runs off the
    // end, which has to be tested before the entry is read.
    auto found = std::ranges::lower_bound(REASON_PHRASES, status, {}, &ReasonPhrase::status);
    if (found == REASON_PHRASES.end() || found->status != status)
        return std::nullopt;
    return found->phrase;
}

std::string http_status_text(int status)
{
    // Any integer is accepted, even one outside the HTTP range: -1 gives "-1 <unknown status
    // code>".
    return fmt::format("{} {}", status, http_reason_phrase(status).value_or("<unknown status code>"));
}

}
