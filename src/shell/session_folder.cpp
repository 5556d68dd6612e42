/*
 * Picks the session folder; an unset, empty or relative XDG_RUNTIME_DIR fails the leading-slash
 * test and gives the application data folder.
 */
#include "shell/session_folder.h"

#include <cstdlib>
#include <string>

#include "platform/app_context.h"
#include "platform/headless_ui.h"

namespace zolta::shell {

Result<std::filesystem::path> session_folder()
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::filesystem::path(runtime) / std::string(platform::app::IDENTIFIER);
    return platform::application_data_dir();
}

}
