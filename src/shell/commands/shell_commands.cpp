#include "shell/commands/command_domains.h"

#include "shell/inline_commands.h"
#include "shell/login_item.h"
#include "shell/platform_info.h"

namespace zolta::shell {

using nlohmann::json;

void bind_shell_commands(CommandBindings& bindings)
{
    bindings.bind("get_platform", [](CommandCall const&) -> Result<json> { return json(platform_name()); });
    bindings.bind("get_build_arch", [](CommandCall const&) -> Result<json> { return json(build_arch()); });

    bindings.bind("get_auto_start_enabled",
        [](CommandCall const& call) -> Result<json> { return json(TRY(get_auto_start_enabled(call.state()))); });
    bindings.bind("set_auto_start_enabled", [](CommandCall const& call) -> Result<json> {
        auto enabled = TRY(call.args().boolean("enabled"));
        TRY(set_auto_start_enabled(call.state(), call.app().login_item(), enabled));
        return json(nullptr);
    });

    bindings.bind("load_prompts_from_txt", [](CommandCall const& call) -> Result<json> {
        auto file_path = TRY(call.args().text("filePath"));
        return json(TRY(load_prompts_from_txt(file_path)));
    });
    bindings.bind("open_folder_path", [](CommandCall const& call) -> Result<json> {
        auto& app = call.app();
        auto path = TRY(call.args().text("path"));
        auto opened = TRY(open_folder_path(path,
            [&app](std::vector<std::string> const& argv) { return app.start_program(argv); }));
        return json(opened);
    });
}

}
