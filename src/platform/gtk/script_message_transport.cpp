#include "platform/gtk/script_message_transport.h"

#include "json/strict_json.h"
#include "platform/gtk/gobject_ref.h"

namespace zolta::desktop {

using Json = nlohmann::json;

namespace {

// The page's delivery function is looked up at each call: the page defines it once its bridge starts, and an
// event that arrives before then has no listener to reach.
constexpr char const* DELIVER_SCRIPT = "const deliver = window.__zoltaDeliverEvent;\n"
                                       "if (typeof deliver === 'function') deliver(event, JSON.parse(payload), id);";

using OrderedJson = nlohmann::ordered_json;

// The reply envelope {"ok", "value"} or {"ok", "error"}; a record inside keeps its keys in declared order. The
// page takes it as one string.
std::string reply_text(Result<platform::CommandAnswer> const& result)
{
    auto envelope = platform::reply_envelope(result);
    for (auto const& piece : envelope.pieces)
        envelope.text += *piece;
    return std::move(envelope.text);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* context, std::string const& text)
{
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

void delivered(GObject* view, GAsyncResult* result, void*)
{
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
    // A page that is loading or going away misses the event, as a page without listeners would.
    if (error)
        g_error_free(error);
}

}

ScriptMessageTransport::ScriptMessageTransport(platform::Bridge& bridge, DesktopWindow& window, MainThreadQueue& main)
    : m_bridge(bridge)
    , m_window(window)
    , m_main(main)
{
    std::string name(HANDLER_NAME);
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content_manager(), name.c_str(),
        nullptr);
    m_handler_id = g_signal_connect(window.content_manager(), ("script-message-with-reply-received::" + name).c_str(),
        G_CALLBACK(&ScriptMessageTransport::on_message), this);

    m_events = bridge.events().attach([this, alive = m_alive](platform::BridgeEvent const& event) {
        m_main.post([this, alive, event] {
            if (*alive)
                deliver(event);
        });
    });
}

ScriptMessageTransport::~ScriptMessageTransport()
{
    *m_alive = false;
    m_events.detach();
    g_signal_handler_disconnect(m_window.content_manager(), m_handler_id);
    webkit_user_content_manager_unregister_script_message_handler(m_window.content_manager(),
        std::string(HANDLER_NAME).c_str());
}

gboolean ScriptMessageTransport::on_message(WebKitUserContentManager*, JSCValue* message,
    WebKitScriptMessageReply* reply, void* self)
{
    auto& transport = *static_cast<ScriptMessageTransport*>(self);
    auto* context = jsc_value_get_context(message);

    // Read through the depth-limited reader: a message nested past its limit is refused like any message of
    // another shape, before anything of it is built.
    char* text = jsc_value_to_json(message, 0);
    auto parsed = zolta::json::parse_ordered_request_json(text ? std::string_view(text) : std::string_view(),
        zolta::json::DuplicateKeys::LastWins);
    g_free(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        answer(reply, context, reply_text(fail("A bridge message is {\"cmd\": name, \"args\": {...}}")));
        return TRUE;
    }
    auto& call = *parsed;

    // NOTE: WebKit does not say which frame posted a message. Frames can only hold the application's own pages,
    // since the window refuses every other address in every frame, so the caller counts as the page itself.
    platform::Caller caller { .window = "main",
        .local_content = transport.m_window.shows_app_content(),
        .main_frame = true };
    auto pending = std::shared_ptr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply),
        &webkit_script_message_reply_unref);
    auto shared_context = share_reference(context);
    auto* main = &transport.m_main;
    auto args = call.find("args");
    transport.m_bridge.invoke(caller, call["cmd"].get<std::string>(),
        args == call.end() ? OrderedJson(nullptr) : std::move(*args),
        [main, pending, shared_context](Result<platform::CommandAnswer> result) {
            main->post([pending, shared_context, text = reply_text(result)] {
                answer(pending.get(), shared_context.get(), text);
            });
        });
    return TRUE;
}

void ScriptMessageTransport::deliver(platform::BridgeEvent const& event)
{
    if (!m_window.shows_app_content())
        return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.event.c_str()));
    auto const payload = zolta::json::dump_json(event.payload);
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(static_cast<double>(event.id)));
    webkit_web_view_call_async_javascript_function(m_window.web_view(), DELIVER_SCRIPT, -1,
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, &delivered, nullptr);
}

}
