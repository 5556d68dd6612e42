#include "platform/gtk/desktop_test_hooks.h"

#include "platform/test_hooks.h"

#if ZOLTA_TEST_HOOKS

#include <cstdio>
#include <set>
#include <string>

#include "json/strict_json.h"
#include "platform/gtk/gobject_ref.h"

namespace zolta::desktop {

using Json = nlohmann::json;

namespace {

// Records deliveries of one event name by wrapping the page's delivery function, whenever the page sets it.
constexpr char const* WATCH_SCRIPT = R"js(
const smoke = window.__zoltaSmoke ??= { seen: {}, waiters: {} };
if (!smoke.installed) {
  smoke.installed = true;
  let inner = window.__zoltaDeliverEvent;
  const wrapped = (event, payload, id) => {
    (smoke.seen[event] ??= []).push({ event, payload, id });
    for (const wake of smoke.waiters[event] ?? []) wake();
    smoke.waiters[event] = [];
    if (typeof inner === 'function') inner(event, payload, id);
  };
  Object.defineProperty(window, '__zoltaDeliverEvent', {
    configurable: true,
    get: () => wrapped,
    set: (value) => { inner = value; },
  });
}
smoke.seen[name] ??= [];
return name;
)js";

constexpr char const* WAIT_SCRIPT = R"js(
const smoke = window.__zoltaSmoke;
if (!smoke) return null;
const first = () => (smoke.seen[name] ?? [])[0] ?? null;
if (!first()) await new Promise((resolve) => { (smoke.waiters[name] ??= []).push(resolve); setTimeout(resolve, 10000); });
return JSON.stringify(first());
)js";

constexpr char const* CALL_SCRIPT = R"js(
return await window.webkit.messageHandlers.zolta.postMessage(JSON.parse(message));
)js";

constexpr char const* REMEMBER_SCRIPT = "localStorage.setItem('zolta-smoke', value); return value;";
constexpr char const* RECALL_SCRIPT = "return JSON.stringify(localStorage.getItem('zolta-smoke'));";
constexpr char const* NAVIGATE_SCRIPT = "location.href = url; return url;";

constexpr char const* PAINTED_SCRIPT = R"js(
await document.fonts.ready;
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
return document.body ? document.body.innerText.length : 0;
)js";

// A page with text on it shows far more colours than this (anti-aliased glyphs alone give dozens).
constexpr std::size_t MIN_PAINTED_COLOURS = 16;

void report(std::string_view word, std::string_view detail = {})
{
    std::printf("zolta-test: %.*s%s%.*s\n", static_cast<int>(word.size()), word.data(), detail.empty() ? "" : " ",
        static_cast<int>(detail.size()), detail.data());
    std::fflush(stdout);
}

std::string value_text(JSCValue* value)
{
    if (!value || jsc_value_is_null(value) || jsc_value_is_undefined(value))
        return "null";
    char* text = jsc_value_to_string(value);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

class Hooks final : public DesktopTestHooks {
public:
    explicit Hooks(DesktopTestTargets targets)
        : m_targets(std::move(targets))
    {
        auto* window = GTK_WIDGET(m_targets.window->gtk_window());
        m_show_handler
            = g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, void*) { report("window shown"); }), nullptr);
        m_hide_handler = g_signal_connect(window, "hide",
            G_CALLBACK(+[](GtkWidget*, void*) { report("window hidden"); }), nullptr);
        m_input = g_io_channel_unix_new(0);
        m_watch
            = g_io_add_watch(m_input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Hooks::on_input, this);
    }

    ~Hooks() override
    {
        *m_alive = false;
        if (m_watch)
            g_source_remove(m_watch);
        g_io_channel_unref(m_input);
        auto* window = GTK_WIDGET(m_targets.window->gtk_window());
        g_signal_handler_disconnect(window, m_show_handler);
        g_signal_handler_disconnect(window, m_hide_handler);
    }

    void page_loaded() override { report("loaded"); }
    void navigation_refused(std::string const& uri) override { report("refused", uri); }

private:
    static gboolean on_input(GIOChannel* channel, GIOCondition condition, void* self)
    {
        auto& hooks = *static_cast<Hooks*>(self);
        if (condition & G_IO_IN) {
            char* line = nullptr;
            gsize length = 0;
            auto status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
            if (status == G_IO_STATUS_NORMAL && line) {
                std::string command(line, length);
                g_free(line);
                while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
                    command.pop_back();
                hooks.run(command);
                return TRUE;
            }
            g_free(line);
            if (status == G_IO_STATUS_AGAIN)
                return TRUE;
        }
        hooks.m_watch = 0;
        return FALSE;
    }

    void run(std::string const& command)
    {
        auto space = command.find(' ');
        auto word = command.substr(0, space);
        auto argument = space == std::string::npos ? std::string() : command.substr(space + 1);
        if (word == "state") {
            report("state", state().dump());
        } else if (word == "call") {
            script("call", CALL_SCRIPT, "message", argument);
        } else if (word == "watch") {
            script("watching", WATCH_SCRIPT, "name", argument);
        } else if (word == "wait") {
            script("event", WAIT_SCRIPT, "name", argument);
        } else if (word == "remember") {
            script("remembered", REMEMBER_SCRIPT, "value", argument);
        } else if (word == "recall") {
            script("recalled", RECALL_SCRIPT, "unused", "");
        } else if (word == "navigate") {
            script("navigating", NAVIGATE_SCRIPT, "url", argument);
        } else if (word == "close") {
            gtk_window_close(m_targets.window->gtk_window());
        } else if (word == "tray") {
            report("tray", argument);
            if (!m_targets.tray || !m_targets.tray->choose(argument))
                report("error", "no such tray item");
        } else if (word == "screenshot") {
            screenshot(argument);
        } else {
            report("error", "unknown command " + word);
        }
    }

    Json state() const
    {
        auto* window = m_targets.window->gtk_window();
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        char const* uri = webkit_web_view_get_uri(m_targets.window->web_view());
        Json value { { "visible", m_targets.window->is_visible() }, { "title", gtk_window_get_title(window) },
            { "width", width }, { "height", height }, { "uri", uri ? uri : "" } };
        if (m_targets.state)
            value.update(m_targets.state());
        return value;
    }

    // Runs a script in the page with one text argument and reports its result under `word`.
    void script(std::string word, char const* body, char const* name, std::string const& argument,
        std::function<void(std::string)> then = {})
    {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&arguments, "{sv}", name, g_variant_new_string(argument.c_str()));
        struct Pending {
            std::string word;
            std::function<void(std::string)> then;
            std::shared_ptr<bool> alive;
        };
        auto* pending = new Pending { std::move(word), std::move(then), m_alive };
        webkit_web_view_call_async_javascript_function(
            m_targets.window->web_view(), body, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, void* data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GError* error = nullptr;
                GObjectPtr<JSCValue> value(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
                if (error) {
                    report("error", pending->word + ": " + error->message);
                    g_error_free(error);
                    return;
                }
                if (!*pending->alive)
                    return;
                auto text = value_text(value.get());
                if (pending->then)
                    pending->then(std::move(text));
                else
                    report(pending->word, text);
            },
            pending);
    }

    // The page paints in the web process and reaches the screen some frames later, so the screen is read on
    // every frame until the window shows more than a blank page, or for at most ten seconds.
    void screenshot(std::string path)
    {
        script("painted", PAINTED_SCRIPT, "unused", "", [this, path = std::move(path)](std::string text_length) {
            struct Pending {
                std::string path;
                std::string text_length;
                std::int64_t give_up_at;
            };
            auto* pending = new Pending { path, std::move(text_length), g_get_monotonic_time() + 10 * G_USEC_PER_SEC };
            gtk_widget_add_tick_callback(
                GTK_WIDGET(m_targets.window->gtk_window()),
                [](GtkWidget* widget, GdkFrameClock*, void* data) -> gboolean {
                    auto* pending = static_cast<Pending*>(data);
                    auto colours = capture(widget, pending->path);
                    bool last_try = g_get_monotonic_time() >= pending->give_up_at;
                    if (colours && *colours < MIN_PAINTED_COLOURS && !last_try)
                        return G_SOURCE_CONTINUE;
                    if (colours)
                        report("screenshot",
                            Json { { "path", pending->path }, { "colours", *colours },
                                { "textLength", zolta::json::parse_json(pending->text_length, zolta::json::DuplicateKeys::LastWins).value_or(Json()) } }
                                .dump());
                    return G_SOURCE_REMOVE;
                },
                pending, [](void* data) { delete static_cast<Pending*>(data); });
        });
    }

    // Saves the screen and answers how many colours the window shows.
    static std::optional<std::size_t> capture(GtkWidget* window, std::string const& path)
    {
        GdkWindow* root = gdk_get_default_root_window();
        GObjectPtr<GdkPixbuf> image(
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)));
        GError* error = nullptr;
        if (!image || !gdk_pixbuf_save(image.get(), path.c_str(), "png", &error, nullptr)) {
            report("error", std::string("screenshot: ") + (error ? error->message : "cannot read the screen"));
            if (error)
                g_error_free(error);
            return std::nullopt;
        }
        GdkRectangle frame {};
        gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
        int width = gdk_pixbuf_get_width(image.get()), height = gdk_pixbuf_get_height(image.get());
        int channels = gdk_pixbuf_get_n_channels(image.get()), stride = gdk_pixbuf_get_rowstride(image.get());
        guchar const* pixels = gdk_pixbuf_read_pixels(image.get());
        std::set<std::uint32_t> colours;
        for (int y = std::max(frame.y, 0); y < std::min(frame.y + frame.height, height); ++y) {
            for (int x = std::max(frame.x, 0); x < std::min(frame.x + frame.width, width); ++x) {
                guchar const* pixel = pixels + y * stride + x * channels;
                colours.insert((std::uint32_t { pixel[0] } << 16) | (std::uint32_t { pixel[1] } << 8) | pixel[2]);
            }
        }
        return colours.size();
    }

    DesktopTestTargets m_targets;
    GIOChannel* m_input { nullptr };
    unsigned m_watch { 0 };
    unsigned long m_show_handler { 0 };
    unsigned long m_hide_handler { 0 };
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

}

std::unique_ptr<DesktopTestHooks> DesktopTestHooks::start_if_enabled(DesktopTestTargets targets)
{
    if (!platform::test_hooks_enabled())
        return nullptr;
    return std::make_unique<Hooks>(std::move(targets));
}

}

#else

namespace zolta::desktop {

std::unique_ptr<DesktopTestHooks> DesktopTestHooks::start_if_enabled(DesktopTestTargets)
{
    return nullptr;
}

}

#endif
