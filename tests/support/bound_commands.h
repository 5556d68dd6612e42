#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/command_table.h"
#include "support/command_answers.h"

// The IPC commands of some domains as the web UI reaches them: a call reads its arguments by the command
// table's row and runs the bound handler with an application handle that manages the given state. Events go
// nowhere (no transport is connected).
class BoundCommands {
public:
    // Each binder is a domain binder, such as shell::bind_browser_commands.
    template<typename... Binders>
    explicit BoundCommands(std::shared_ptr<zolta::WorkerState> state, Binders... binders)
    {
        (binders(m_bindings), ...);
        m_app.manage(std::move(state));
    }

    ~BoundCommands() { m_runtime.shutdown(); }

    BoundCommands(BoundCommands const&) = delete;
    BoundCommands& operator=(BoundCommands const&) = delete;

    zolta::Result<nlohmann::ordered_json> call(std::string_view name, nlohmann::json const& args = nlohmann::json::object())
    {
        auto const* row = zolta::shell::find_command(name);
        if (!row)
            return zolta::fail("no row for {}", name);
        for (auto const& [bound, handler] : m_bindings.entries()) {
            if (bound == name)
                return answer_value(zolta::shell::dispatch_command(*row, handler, m_app, args));
        }
        return zolta::fail("not bound: {}", name);
    }

private:
    zolta::Runtime m_runtime { 1 };
    zolta::shell::AppHandle m_app { m_runtime, {} };
    zolta::shell::CommandBindings m_bindings;
};
