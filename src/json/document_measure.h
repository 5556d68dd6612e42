#pragma once

// Measuring a document from outside before its room is taken at the door (core/document_room.h): its text is read
// through once, in pieces, neither held nor built, and what its values would take once parsed is counted by the
// rule every reader applies (json/strict_json.h). So a reader's room is the document's own need, not a guess, and
// a parser within that room never needs more.

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace zolta::json {

struct DocumentMeasure {
    std::size_t text_bytes { 0 };
    // What its values take once parsed whole, or, for a text that does not parse, as far as it went: its reader
    // refuses it in its own words once it reads it.
    std::size_t values_bytes { 0 };
};

enum class JsonForm {
    Generic,
    Ordered,
};

// The document of the opened file `fd`, from where the descriptor stands to the file's end, read as `form`: refused
// with VALUES_TOO_LARGE when its values pass the documents' rule, with core's file_too_large past `max_text_bytes`,
// with APPLICATION_STOPPING once the exit begins, or with the file's own read error. The descriptor is left where
// the reading stopped.
Result<DocumentMeasure> measure_json_file(int fd, std::uint64_t max_text_bytes, JsonForm form);

// The same of a text in memory (a line kept in a file aside, read back): what its values take.
Result<DocumentMeasure> measure_json_text(std::string_view text, JsonForm form);

// The room a reader needs to hold the text and its values at once.
inline std::size_t room_for(DocumentMeasure const& measure)
{
    return measure.text_bytes + measure.values_bytes;
}

}
