// Links of the application's URL scheme as they arrive from the desktop (command-line arguments, a second
// launch, the deep-link listener). The input is one or more texts. Properties: a parsed link written out reads
// back as the same link and writes the same text (the listener routes the written form); what the routes take
// from a link (store slug, feedback ids, form values) is an identifier or valid UTF-8 as promised; the
// listener only emits the application's own events and hands on only links of its own scheme.

#include <set>
#include <vector>

#include "core/text.h"
#include "fuzz_support.h"
#include "shell/deep_links.h"
#include "shell/link_url.h"

using namespace zolta;
using namespace zolta::shell;

namespace {

void check_link(std::string_view text)
{
    auto url = parse_link_url(text);
    (void)deep_link_route(text);
    if (auto slug = deep_link_store_slug(text))
        FUZZ_CHECK(is_deep_link_identifier(*slug));
    auto ids = deep_link_feedback_ids(text);
    FUZZ_CHECK(!ids.flow || is_deep_link_identifier(*ids.flow));
    FUZZ_CHECK(!ids.run || is_deep_link_identifier(*ids.run));
    if (!url)
        return;

    FUZZ_CHECK(!url->scheme.empty() && ascii_lowercase(url->scheme) == url->scheme);
    auto const written = url->serialize();
    auto reread = parse_link_url(written);
    FUZZ_CHECK_MSG(reread.has_value(), written);
    FUZZ_CHECK_MSG(reread->serialize() == written, written + "\n" + reread->serialize());
    FUZZ_CHECK_MSG(reread->host == url->host && reread->port == url->port && reread->path == url->path, written);
    FUZZ_CHECK_MSG(reread->query == url->query && reread->fragment == url->fragment, written);
    // The routes read the written form: they must decide the same as for the text it came from.
    FUZZ_CHECK(deep_link_route(written) == deep_link_route(text));
    FUZZ_CHECK(deep_link_store_slug(written) == deep_link_store_slug(text));
    if (url->query) {
        for (auto name : { "flow", "run", "state", "" }) {
            if (auto value = first_form_value(*url->query, name))
                FUZZ_CHECK(is_valid_utf8(*value));
        }
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::InputReader input(fuzz::as_text(data, size));
    std::vector<std::string> texts;
    while (!input.empty() && texts.size() < 8)
        texts.emplace_back(input.text());
    for (auto const& text : texts)
        check_link(text);

    auto const arguments = deep_links_in_arguments(texts);
    for (auto const& argument : arguments)
        FUZZ_CHECK(parse_link_url(argument)->scheme == DEEP_LINK_SCHEME);

    static std::set<std::string, std::less<>> const KNOWN_EVENTS { std::string(LOGIN_PROCESSING_EVENT),
        std::string(OPEN_LOGIN_EVENT), std::string(OPEN_STORE_EVENT), std::string(OPEN_FEEDBACK_EVENT) };
    DeepLinkActions actions;
    actions.emit = [](std::string event, nlohmann::ordered_json payload) {
        FUZZ_CHECK_MSG(KNOWN_EVENTS.contains(event), event);
        if (event == OPEN_STORE_EVENT)
            FUZZ_CHECK(payload.get<std::string>().empty() || is_deep_link_identifier(payload.get<std::string>()));
    };
    actions.consume_login_state = [](std::string const& link) {
        FUZZ_CHECK(parse_link_url(link)->scheme == DEEP_LINK_SCHEME);
        return link.size() % 2 == 0;
    };
    actions.start_login_completion = [](std::string const& link) {
        FUZZ_CHECK(parse_link_url(link)->scheme == DEEP_LINK_SCHEME);
    };
    actions.write_error_line = [](std::string_view) {};
    nlohmann::json payload = nlohmann::json::array();
    for (auto const& text : texts) {
        if (is_valid_utf8(text))
            payload.push_back(text);
    }
    route_deep_link_delivery(payload, actions);
    return 0;
}
