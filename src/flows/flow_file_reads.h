#pragma once

// Reading flow files. Every flow file is read here, whichever folder or path it comes from (the flows folders, a
// file to import, a flow to export), and every flow document obeys the rule of the documents that clients send
// (json::parse_request_json): one whose values would take too much memory is refused with that rule's own
// message, so that a file put into a folder or picked for import can make the application hold no more than a
// document sent to it could. A document keeps its members in the order of its text.
//
// Callers that read the same version of a flow file at the same time (REST clients and pages, many at once)
// share one reading: the first reads the file and writes the document out, the others wait for it and take the
// same text. A large flow is then held once however many answers carry it, and goes when the last of them is
// done. Listings share what they read of a file the same way, and keep it while the file does not change.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace zolta::flows {

// The largest flow file that is read: as large as the largest document a page may send.
inline constexpr std::size_t MAX_FLOW_FILE_BYTES = 64 * 1024 * 1024;

// A flow file's bytes, which must be UTF-8 text. The error is the system's text, or a note that the file is
// larger than MAX_FLOW_FILE_BYTES or that its bytes are not UTF-8.
Result<std::string> read_flow_text(std::filesystem::path const& path);

// Parses a flow document, its members in the order of the text. A key given twice keeps its later value, as flow
// files are generic documents rather than records. The error is the JSON reader's text, or the memory rule's
// (json::VALUES_TOO_LARGE; json::NO_MEMORY_FOR_DOCUMENT on a request's thread when its server has no room).
Result<nlohmann::ordered_json> parse_flow_document(std::string_view text);

// The message for a document that parse_flow_document refused: the memory rule's words as they stand (the same
// the page's bridge gives), any other fault after `prefix` and ": ", in the caller's own wording.
std::string flow_parse_failure(std::string_view prefix, std::string const& error);

// Which step of a shared reading failed, so that each caller words it its own way.
struct FlowReadError {
    enum class Step {
        Read,
        Parse,
    };
    Step step;
    std::string message;
};

template<typename T>
using FlowRead = std::expected<T, FlowReadError>;

// The flow document at `path` as compact JSON text, its members in the file's order: the text that answers a
// client asking for the flow. Shared with every caller that reads the same version of the file meanwhile.
FlowRead<std::shared_ptr<std::string const>> read_shared_flow_text(std::filesystem::path const& path);

// What a listing shows of the flow document at `path`: its top-level members `title`, `description`, `tags`,
// `cover_image` and `inputs` (null for a document that is not an object), under the same rule as the whole
// document, without building the rest. `inputs` is null when a key is given twice anywhere inside it, as its
// entries' record reader would refuse it. Shared as read_shared_flow_text is.
// What it read of a file is kept for that version of the file (when it is small), so that a listing reads again only
// the files that changed since.
FlowRead<std::shared_ptr<nlohmann::json const>> read_shared_flow_summary_members(std::filesystem::path const& path);

// Tells the listings what the file at `path`, just written whole from `document` as `text_bytes` of text, shows
// them, so that they need not read it. Nothing is kept when the file there is not of that size any more.
void remember_written_flow_summary(std::filesystem::path const& path, nlohmann::ordered_json const& document,
    std::size_t text_bytes);

}
