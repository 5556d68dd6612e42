#pragma once

#include <functional>
#include <optional>

#include "net/http_server.h"
#include "platform/event_hub.h"
#include "platform/scripted_platform_services.h"

namespace zolta::platform {

// Whether this start uses the test hooks: only in builds made with ZOLTA_TEST_HOOKS, and only when the
// environment variable ZOLTA_TEST_HOOKS is "1".
bool test_hooks_enabled();

// Routes for end-to-end tests, behind the browser transport's checks:
// - POST /__test/dialog-answers {"answers": [...]}: queues dialog answers (a list of paths, null for a
//   cancelled dialog, or a text: a chosen path or the label of the button pressed);
// - GET /__test/recorded: the notices, opener calls, dialogs, restarts and exits seen so far;
// - POST /__test/events {"event", "payload"}: sends an application event as the application would.
// In builds without ZOLTA_TEST_HOOKS this adds nothing.
std::function<void(net::HttpRouter&)> test_hook_routes(ScriptedPlatformServices& platform, EventHub& events);

// The check of the marks test programs put on their requests (net/repeated_requests.h), for every request that
// passed the transport's own checks: a request received before under its mark is refused with 409. Present in
// builds made with ZOLTA_TEST_HOOKS, whatever the environment says (a test may start the application without
// its hooks and still send its requests again); empty in the others.
using RequestGuard = std::function<std::optional<net::HttpResponse>(net::HttpRequest const& request)>;
RequestGuard test_request_guard();

}
