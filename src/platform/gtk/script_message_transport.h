#pragma once

#include <memory>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/bridge.h"
#include "platform/event_hub.h"
#include "platform/gtk/desktop_window.h"
#include "platform/gtk/main_thread.h"

namespace zolta::desktop {

// The bridge inside the window. The page posts {cmd, args} to the script message handler "zolta" and gets
// {ok, value} or {ok, error} back as the message's reply; the bridge runs the call off the main thread.
// Application events reach the page by calling its function __zoltaDeliverEvent(event, payload, id) with the
// values passed as arguments, never written into script text.
class ScriptMessageTransport {
public:
    static constexpr std::string_view HANDLER_NAME = "zolta";

    // On the main thread, before the window loads its page.
    ScriptMessageTransport(platform::Bridge& bridge, DesktopWindow& window, MainThreadQueue& main);
    ~ScriptMessageTransport();

    ScriptMessageTransport(ScriptMessageTransport const&) = delete;
    ScriptMessageTransport& operator=(ScriptMessageTransport const&) = delete;

private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
        void* self);
    void deliver(platform::BridgeEvent const& event);

    platform::Bridge& m_bridge;
    DesktopWindow& m_window;
    MainThreadQueue& m_main;
    unsigned long m_handler_id { 0 };
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
    platform::EventHub::Attachment m_events;
};

}
