// The one symbol the desktop module offers the application by name; shell/desktop_module.cpp opens the module
// and calls it.

#include "platform/gtk/desktop_app.h"
#include "shell/desktop_module.h"

extern "C" [[gnu::visibility("default")]] zolta::shell::DesktopLaunchFunction zolta_desktop_launcher()
{
    return &zolta::desktop::run_desktop;
}
