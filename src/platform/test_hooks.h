#pragma once

#include <functional>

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

}
