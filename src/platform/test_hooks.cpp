/*
 * Gives end-to-end tests an HTTP way into the scripted services and the event hub, and refuses
 * requests that arrive twice. The routes translate JSON bodies into calls on those two objects and
 * answer 400 for a body of the wrong shape. With ZOLTA_TEST_HOOKS off, both factories return empty
 * functions instead.
 */
#include "platform/test_hooks.h"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/trust_override.h"
#include "json/strict_json.h"
#include "net/repeated_requests.h"

namespace zolta::platform {

bool test_hooks_enabled()
{
    return test_hooks_on();
}

#if ZOLTA_TEST_HOOKS

using Json = nlohmann::json;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// Invalid UTF-8, which a recorded path may contain, is replaced; the default handler of dump would
// throw.
std::string compact(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A hook's body as a JSON object, or nothing for text that is not one (too deeply nested text included).
std::optional<Json> body_object(HttpRequest const& request)
{
    auto body = json::parse_json(request.body, json::DuplicateKeys::LastWins);
    if (!body || !body->is_object())
        return std::nullopt;
    return std::move(*body);
}

// Each JSON type picks one alternative of the dialog answer: null is a cancelled dialog, a text
// one path or label, a list several paths. Answers are queued as they are read, so those ahead of
// a malformed one stay queued.
HttpResponse queue_answers(ScriptedPlatformServices& platform, HttpRequest const& request)
{
    auto body = body_object(request);
    if (!body || !body->contains("answers") || !(*body)["answers"].is_array())
        return HttpResponse::text(400, "The body must be {\"answers\": [...]}");
    for (auto const& answer : (*body)["answers"]) {
        if (answer.is_null()) {
            platform.queue_dialog_answer(std::optional<std::string> {});
        } else if (answer.is_string()) {
            platform.queue_dialog_answer(answer.get<std::string>());
        } else if (answer.is_array() && std::ranges::all_of(answer, [](Json const& path) { return path.is_string(); })) {
            platform.queue_dialog_answer(answer.get<std::vector<std::string>>());
        } else {
            return HttpResponse::text(400, "An answer is null, a text or a list of paths");
        }
    }
    return HttpResponse::json(200, "{\"ok\":true}");
}

HttpResponse recorded(ScriptedPlatformServices const& platform)
{
    // One copy serves the whole answer, so its lists belong to the same moment even while calls
    // are still being recorded.
    auto recording = platform.recording();
    Json notices = Json::array();
    for (auto const& notice : recording.notices)
        notices.push_back({ { "title", notice.title }, { "body", notice.body ? Json(*notice.body) : Json(nullptr) } });
    return HttpResponse::json(200,
        compact(Json {
            { "notices", notices },
            { "openedUrls", recording.opened_urls },
            { "openedPaths", recording.opened_paths },
            { "revealedPaths", recording.revealed_paths },
            { "dialogs", recording.dialogs },
            { "restarts", recording.restarts },
            { "exits", recording.exits },
        }));
}

HttpResponse send_event(EventHub& events, HttpRequest const& request)
{
    auto body = body_object(request);
    if (!body || !body->contains("event") || !(*body)["event"].is_string())
        return HttpResponse::text(400, "The body must be {\"event\": name, \"payload\": ...}");
    // A missing payload is sent as null. The event's id goes back to the test, which can use it to
    // recognise the event.
    auto payload = body->find("payload");
    auto id = events.emit((*body)["event"].get<std::string>(), payload == body->end() ? Json(nullptr) : std::move(*payload));
    return HttpResponse::json(200, compact(Json { { "id", id } }));
}

}

// The handlers hold references, so both objects must outlive the router they are added to.
std::function<void(net::HttpRouter&)> test_hook_routes(ScriptedPlatformServices& platform, EventHub& events)
{
    return [&platform, &events](net::HttpRouter& router) {
        router.add("POST", "/__test/dialog-answers",
            [&platform](HttpRequest const& request) { return queue_answers(platform, request); });
        router.add("GET", "/__test/recorded", [&platform](HttpRequest const&) { return recorded(platform); });
        router.add("POST", "/__test/events", [&events](HttpRequest const& request) { return send_event(events, request); });
    };
}

RequestGuard test_request_guard()
{
    // A std::function must be copyable, and copies of this one share the same marks through the
    // shared pointer; separate sets would let a repeat through. Requests without a mark pass
    // unchecked.
    return [marks = std::make_shared<net::RepeatedRequests>()](HttpRequest const& request) -> std::optional<HttpResponse> {
        auto mark = request.header(net::REPEAT_MARK_HEADER);
        if (!mark || !marks->seen_before(*mark))
            return std::nullopt;
        auto refusal = HttpResponse::text(409, "This request was received before: it is not carried out again");
        refusal.with_header(std::string(net::REPEAT_MARK_HEADER), std::string(net::REPEATED));
        return refusal;
    };
}

#else

// The returned function is empty, and calling it would throw std::bad_function_call, so callers
// have to test it first.
std::function<void(net::HttpRouter&)> test_hook_routes(ScriptedPlatformServices&, EventHub&)
{
    return {};
}

RequestGuard test_request_guard()
{
    return {};
}

#endif

}
