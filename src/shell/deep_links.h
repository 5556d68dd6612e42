#pragma once

#include <functional>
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

}
