#include <cstdio>

#include "shell/app_main.h"
#include "shell/desktop_module.h"

int main(int argc, char** argv)
{
    // The window where a display can be opened, through the desktop module; otherwise, and with --headless,
    // the browser transport. The desktop shell runs the setup sequence itself, on its main thread, once its
    // window exists.
    auto desktop = zolta::shell::desktop_module_launcher([](std::string const& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });
    return zolta::shell::run_application(argc, argv, desktop);
}
