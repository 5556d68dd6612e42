// "zolta-mcp ping": the agent tool's side of the hand-over. The real tool finds the worker the same way: the
// application leaves the worker's address and token in the handoff file while the agent link is on.

#include "ping.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "net/http_client.h"

namespace standin_agent {

namespace {

// The stand-in worker records a request carrying this header as an agent call, which is what
// GET /runner/agent/last-seen then reports.
constexpr char const* AGENT_CALL_HEADER = "x-quorvex-agent";
constexpr char const* TOKEN_HEADER = "x-quorvex-worker-token";
constexpr char const* LAST_SEEN_PATH = "/runner/agent/last-seen";

int report_failure(std::string const& message)
{
    std::fprintf(stderr, "zolta-mcp: %s\n", message.c_str());
    return 1;
}

}

int ping_worker()
{
    char const* home = std::getenv("HOME");
    if (!home)
        return report_failure("HOME is not set, so there is no runtime handoff file");
    std::filesystem::path const handoff = std::filesystem::path(home) / ".zolta" / "runtime.json";
    auto text = zolta::read_file(handoff);
    if (!text)
        return report_failure("cannot read " + zolta::quoted_path(handoff) + ": " + text.error());
    nlohmann::json const runtime = nlohmann::json::parse(*text, nullptr, false);
    if (runtime.is_discarded() || !runtime.is_object() || !runtime.contains("worker_url")
        || !runtime["worker_url"].is_string() || !runtime.contains("worker_token") || !runtime["worker_token"].is_string())
        return report_failure(zolta::quoted_path(handoff) + " is not a runtime handoff file");

    zolta::HttpRequest request;
    request.url = runtime["worker_url"].get<std::string>() + LAST_SEEN_PATH;
    request.set_header(TOKEN_HEADER, runtime["worker_token"].get<std::string>());
    request.set_header(AGENT_CALL_HEADER, "zolta-mcp ping");
    request.redirects = zolta::Redirects::Refuse;
    request.timeout = std::chrono::seconds(10);
    auto reply = zolta::http_send(request);
    if (!reply)
        return report_failure(reply.error().message);

    nlohmann::json reply_value = nlohmann::json::parse(reply->body, nullptr, false);
    if (reply_value.is_discarded())
        reply_value = zolta::lossy_utf8(reply->body);
    nlohmann::json const answer {
        { "ok", reply->is_success() },
        { "status", reply->status },
        { "reply", std::move(reply_value) },
    };
    std::printf("%s\n", answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return reply->is_success() ? 0 : 1;
}

}
