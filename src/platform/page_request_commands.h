#pragma once

#include "core/result.h"
#include "platform/command_registry.h"
#include "platform/page_requests.h"

namespace zolta::platform {

// The bridge commands through which a page answers what a headless start asks it:
// - `answer_page_request` {id, page, value, error}: the page's answer (an error text fails the caller);
//   answers {accepted}, false when another page answered first or the request is no longer open;
// - `list_page_requests` {}: the requests still open, for a page that attaches while they wait;
// - `list_picker_folder` {id, path, showHidden}: one folder's entries for an open picker request, with the
//   picker's own filters (folders only for a folder picker; a save picker's other files marked, not left out).
//   It lists nothing unless that picker is open, so the page can browse only while the person is choosing; it
//   never reads a file.
// Every one of them is asynchronous: a synchronous command may itself be waiting for the page's answer.
Result<void> add_page_request_commands(CommandRegistry& registry, PageRequestBroker& pages);

}
