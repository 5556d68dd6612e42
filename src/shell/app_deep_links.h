#pragma once

#include "core/runtime.h"
#include "shell/app_handle.h"
#include "shell/deep_links.h"

namespace zolta::shell {

// What the deep-link listener does in a start without a window: events go out through the application's
// shell connection, a matching sign-in callback starts its completion on the runtime, and there is no window
// to bring to the front.
DeepLinkActions windowless_deep_link_actions(AppHandle& app, Runtime& runtime);

}
