#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace zolta::platform {

enum class CommandMode {
    Sync,  // runs to completion on the bridge's command thread, one at a time
    Async, // runs as a task on the runtime and answers when done
};

// Where a synchronous command runs. Each lane runs its commands one at a time, in the order they came. A command
// that reads, hashes, parses or writes a document of whatever size (a prompt list, a workflow to import or export,
// an extension package, a flow file whose digest the trust commands take, a log), takes the files' lane, and one that rewrites the settings file (whose size grows
// with the queue's results and the workflows kept) takes the settings' lane, so that neither ever holds up the
// cheap commands of the first.
enum class SyncLane {
    Commands,
    Files,
    Settings,
};

// JSON text written once, which any number of answers carry at the same time without a copy of their own.
using SharedJsonText = std::shared_ptr<std::string const>;

// What a command answers: a value, which the transport writes out, or the text of one already written and
// shared, so that a large document that many callers ask for at once is held once rather than once per answer.
// A value is order-keeping, so that a record reaches the page with its keys in declared order; a generic
// nlohmann::json converts to it with its members still in ascending key order.
using CommandAnswer = std::variant<nlohmann::ordered_json, SharedJsonText>;

// A command handler takes the call's argument object (camelCase members, {} when the page sent none), which is
// its own to move from, and answers its result or the error message the page shows. The arguments keep their
// members in the order the page wrote them, so that a document the page sends (a flow) can be kept as it came.
using CommandHandler = std::function<Result<CommandAnswer>(nlohmann::ordered_json args)>;

// The envelope in which the transports answer a call: {"ok":true,"value":...} or {"ok":false,"error":"..."},
// compact, a record inside it with its keys in declared order. For a shared text it comes in pieces instead
// (the envelope's opening, the text, its close), so that the text is not copied: the answer is their
// concatenation.
struct ReplyEnvelope {
    std::string text;
    std::vector<SharedJsonText> pieces;
};
ReplyEnvelope reply_envelope(Result<CommandAnswer> const& result);

struct CommandSpec {
    std::string name;
    CommandMode mode;
    CommandHandler handler;
    SyncLane lane { SyncLane::Commands };
};

// The application commands the web interface may call by name. Filled before the bridge starts; read-only
// afterwards.
class CommandRegistry {
public:
    // Refuses a second command of the same name.
    Result<void> add(CommandSpec spec);

    CommandSpec const* find(std::string_view name) const;

    std::size_t size() const { return m_commands.size(); }

private:
    std::vector<CommandSpec> m_commands;
};

// The platform's own commands that the bridge offers until the application's command table takes them over:
// `get_platform` answers "linux".
Result<void> add_platform_commands(CommandRegistry& registry);

}
