/*
 * Registers the handlers that touch the desktop system: platform and build names, start at login,
 * reading a prompt file and showing a folder. The two name handlers take nothing from the call and
 * cannot fail, while the others end with the first error that TRY meets.
 */
#include "shell/commands/command_domains.h"

#include "shell/inline_commands.h"
#include "shell/login_item.h"
#include "shell/platform_info.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_shell_commands(CommandBindings& bindings)
{
    bindings.bind("get_platform", [](CommandCall const&) -> CommandResult { return ordered_json(platform_name()); });
    bindings.bind("get_build_arch", [](CommandCall const&) -> CommandResult { return ordered_json(build_arch()); });

    bindings.bind("get_auto_start_enabled",
        [](CommandCall const& call) -> CommandResult { return ordered_json(TRY(get_auto_start_enabled(call.state()))); });
    bindings.bind("set_auto_start_enabled", [](CommandCall const& call) -> CommandResult {
        auto enabled = TRY(call.args().boolean("enabled"));
        // The setter gets the login item from the application handle besides the state, while the
        // getter above asks the state alone.
        TRY(set_auto_start_enabled(call.state(), call.app().login_item(), enabled));
        return ordered_json(nullptr);
    });

    bindings.bind("load_prompts_from_txt", [](CommandCall const& call) -> CommandResult {
        auto file_path = TRY(call.args().path("filePath"));
        // Answered as the text it was written to: a long list is not turned into a value and written again.
        return platform::SharedJsonText(std::make_shared<std::string const>(TRY(load_prompts_from_txt(file_path))));
    });
    bindings.bind("open_folder_path", [](CommandCall const& call) -> CommandResult {
        auto& app = call.app();
        auto path = TRY(call.args().path("path"));
        // Showing the folder is passed in as a callback, so open_folder_path needs no application
        // handle. The callback's reference to the handle is used only within this call.
        auto opened = TRY(open_folder_path(path, [&app](std::filesystem::path const& folder) { return app.show_folder(folder); }));
        return ordered_json(opened);
    });
}

}
