#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolta::shell {

inline constexpr std::string_view DEEP_LINK_SCHEME = "zolta";

inline constexpr std::string_view LOGIN_PROCESSING_EVENT = "zolta-login-processing";
inline constexpr std::string_view OPEN_LOGIN_EVENT = "zolta-open-login";
inline constexpr std::string_view OPEN_STORE_EVENT = "zolta-open-store";
inline constexpr std::string_view OPEN_FEEDBACK_EVENT = "zolta-open-feedback";

inline constexpr std::string_view UNMATCHED_LOGIN_STATE_LINE
    = "deep-link auth: bỏ qua, state không khớp lần đăng nhập nào đang chờ";

enum class DeepLinkRoute {
    OpenLogin,
    OpenStore,
    OpenFeedback,
    // Any other host, no host, or a link that cannot be parsed.
    LoginCallback,
};

DeepLinkRoute deep_link_route(std::string_view link);

// 1 to 64 bytes: an ASCII letter or digit, then ASCII letters, digits, "_" or "-".
bool is_deep_link_identifier(std::string_view text);

// The slug of a store link: its path as written (percent escapes kept) without the slashes at either end,
// when that is an identifier.
std::optional<std::string> deep_link_store_slug(std::string_view link);

struct FeedbackIds {
    std::optional<std::string> flow;
    std::optional<std::string> run;
};

// The first "flow" and the first "run" of a feedback link's form-encoded query, each kept only when it is an
// identifier.
FeedbackIds deep_link_feedback_ids(std::string_view link);

// What the deep-link listener does to the rest of the application.
struct DeepLinkActions {
    std::function<void()> show_main_window;
    std::function<void(std::string event, nlohmann::ordered_json payload)> emit;
    // True when the link's "state" matches a pending sign-in, which it then removes.
    std::function<bool(std::string const& link)> consume_login_state;
    // Starts the sign-in completion as a background task; the listener does not wait for it.
    std::function<void(std::string link)> start_login_completion;
    std::function<void(std::string_view line)> write_error_line;
};

// The deep-link listener: routes one delivery of links that reached the running application (a JSON list of
// URLs). A payload that is not a list of URLs is ignored as a whole; links of other schemes are skipped.
void route_deep_link_delivery(nlohmann::json const& payload, DeepLinkActions const& actions);

// The links of the application's scheme among a program's command-line arguments, as given.
std::vector<std::string> deep_links_in_arguments(std::span<std::string const> arguments);

// A command line (the program first) without the links of the application's scheme: a restart runs the
// program again, and the links were routed already.
std::vector<std::string> arguments_without_deep_links(std::span<std::string const> argv);

// The links given to this launch on its command line (the desktop's handler of the scheme starts the program
// with the link). They are routed like a delivery to the running application, once setup is done and the
// interface listens: the interface asks for them (`plugin:deep-link|get_current`) when its listeners stand,
// and the first time it asks they are routed, so the events they send reach it. Every call answers them.
class LaunchLinks {
public:
    // `route` gets the links as one delivery (a JSON list), on the thread that completes the pair of
    // conditions; it hands the delivery to the deep-link listener's thread.
    LaunchLinks(std::vector<std::string> links, std::function<void(nlohmann::json delivery)> route);

    // Setup is done: the links may be routed once the interface asks.
    void setup_done();

    // The links as `get_current` answers them (a list of URLs, or null when there are none); the first call
    // routes them once setup is done (or, before that, when setup is done).
    nlohmann::json current();

    // Whether the links were routed (the launch had links, setup is done and the interface asked).
    bool routed() const;

private:
    // Answers the delivery to route when both conditions hold for the first time.
    std::optional<nlohmann::json> take_delivery();

    std::vector<std::string> const m_links;
    std::function<void(nlohmann::json)> m_route;
    mutable std::mutex m_mutex;
    bool m_setup_done { false };
    bool m_asked { false };
    bool m_routed { false };
};

}
