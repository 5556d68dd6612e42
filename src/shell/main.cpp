#include "shell/app_main.h"

#if ZOLTA_DESKTOP_SHELL
#    include "platform/gtk/desktop_app.h"
#endif

int main(int argc, char** argv)
{
    zolta::shell::DesktopLauncher desktop;
#if ZOLTA_DESKTOP_SHELL
    // The window where a display can be opened; otherwise, and with --headless, the browser transport. The
    // desktop shell runs the setup sequence itself, on its main thread, once its window exists.
    desktop = zolta::desktop::run_desktop;
#endif
    return zolta::shell::run_application(argc, argv, desktop);
}
