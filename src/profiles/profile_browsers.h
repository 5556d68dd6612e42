#pragma once

// Opening, listing and closing profile browsers through the worker, and the application's record of which
// profiles have a browser open (the browser-session map of the central state). The task queue counts a profile
// with an open browser as busy, so every open and every close that ends without a failure wakes the queue's
// scheduler and sends the web UI a fresh queue snapshot.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/record.h"
#include "profiles/browser_url_check.h"
#include "state/profile_records.h"

namespace zolta {

class WorkerClient;
class WorkerState;

inline constexpr std::string_view WORKER_OPEN_PAGE_PATH = "/runner/agent/open-page";
inline constexpr std::string_view WORKER_CLOSE_BROWSER_PATH = "/runner/agent/close-browser";
inline constexpr std::string_view WORKER_BROWSERS_PATH = "/runner/browsers";
inline constexpr std::string_view WORKER_CLOSE_REMOTE_BROWSER_PATH = "/close-remote-browser";

// The answer of an open: the browser session id (the profile id) and the worker's tab id, if it gave one.
struct OpenBrowserResult {
    std::string session_id;
    std::optional<std::string> tab_id;

    static constexpr std::string_view json_name = "OpenBrowserResult";
    static constexpr auto json_fields()
    {
        using R = OpenBrowserResult;
        return json::fields(json::required("sessionId", &R::session_id), json::optional("tabId", &R::tab_id));
    }
    bool operator==(OpenBrowserResult const&) const = default;
};

// Sends the web UI a fresh queue snapshot. Called after a browser opened or closed, once the queue's scheduler
// has been woken; an empty function sends nothing.
using QueueSnapshotSender = std::function<void()>;

// Wakes the queue's scheduler, then sends the snapshot: what follows every change of the browser sessions.
void announce_browser_sessions_changed(WorkerState& state, QueueSnapshotSender const& send_snapshot);

// The open-page request: POSTs `body` to the worker's open-page route and answers the parsed 2xx reply (any
// JSON value), "Không mở được browser: {}" with the body of any other reply, or the transport error.
Result<nlohmann::json> send_open_page_request(WorkerClient const& client, nlohmann::json const& body);

// Closes the browser the worker keeps hidden in its pool, so that it can be opened again in view: "Không đóng
// được browser đang chạy ẩn: {}" when the request cannot be sent, and a refusal naming the number of runs when
// the worker answers that runs still use it. Any other answer counts as closed.
Result<void> close_hidden_browser(WorkerClient const& client, std::string const& profile_id);

// The body of the open-page request, its members in ascending key order.
nlohmann::json open_page_body(std::string const& profile_id, std::optional<std::string> const& url, bool dedicated,
    bool focus);

// Opens the profile's browser on the page (none: "about:blank") after making sure the worker runs, closing and
// reopening a browser the worker reports running hidden, and registers the browser session. Neither wakes the
// queue nor sends a snapshot: its callers do that after success.
Result<OpenBrowserResult> open_profile_browser_internal(WorkerState& state, std::string const& profile_id,
    std::optional<std::string> const& url, bool dedicated, bool focus);

// The `open_profile_browser` command: checks the URL (as written, then by what its host resolves to), opens
// the browser with focus, and announces the change.
Result<OpenBrowserResult> open_profile_browser(WorkerState& state, std::string const& profile_id,
    std::optional<std::string> const& url, std::optional<bool> dedicated, HostResolver const& resolver,
    QueueSnapshotSender const& send_snapshot);

// The browsers the worker has open, in its order. A worker that cannot be reached has none; it is not started.
Result<std::vector<OpenBrowserInfo>> list_open_browsers(WorkerState& state);

// The worker's browser list reply read: no "browsers" member is no browser; its entries are records, refused
// as a whole for a key given twice in one of them, while a key repeated elsewhere keeps its last value.
Result<std::vector<OpenBrowserInfo>> read_open_browsers_reply(std::string_view body);

// Asks the worker to close the browser of a session (the agent close, then the remote close of an outside
// browser manager when the first does not confirm) and forgets the session when either confirms. Answers
// whether it was closed. Neither wakes the queue nor sends a snapshot.
Result<bool> close_profile_browser_internal(WorkerState& state, std::string const& session_id);

// The `close_profile_browser` command: the close, then the announcement, also when nothing confirmed it.
Result<bool> close_profile_browser(WorkerState& state, std::string const& session_id,
    QueueSnapshotSender const& send_snapshot);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::OpenBrowserResult)
