/*
 * Pins down how a link is turned into an action. The first tests feed single links to the pure
 * functions that pick a route, a store slug or feedback ids. The fixture tests then send whole
 * JSON deliveries through route_deep_link_delivery, with callbacks that write to one shared log,
 * so both the effects and their order are compared. The last ones cover links from the command
 * line, which LaunchLinks holds back until setup is done and the page has asked, then passes on as
 * one delivery.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/deep_links.h"
#include "shell/pending_login_states.h"

using namespace zolta::shell;
using Json = nlohmann::json;

namespace {

struct RouteCase {
    char const* link;
    DeepLinkRoute route;
};

TEST(DeepLinkRoute, IsChosenByTheHostAfterAsciiLowerCasing)
{
    RouteCase const cases[] = {
        { "zolta://login", DeepLinkRoute::OpenLogin },
        { "zolta://LOGIN", DeepLinkRoute::OpenLogin },
        { "zolta://Login/", DeepLinkRoute::OpenLogin },
        { "zolta://store/My-Flow_2", DeepLinkRoute::OpenStore },
        { "ZOLTA://STORE", DeepLinkRoute::OpenStore },
        { "zolta://feedback?flow=a", DeepLinkRoute::OpenFeedback },
        { "zolta://auth/callback?state=x&token=y", DeepLinkRoute::LoginCallback },
        // The host is compared exactly: percent escapes, ports and non-ASCII letters are not folded into it.
        { "zolta://%4Cogin", DeepLinkRoute::LoginCallback },
        { "zolta://logın", DeepLinkRoute::LoginCallback },
        { "zolta://store:80/x", DeepLinkRoute::OpenStore },
        // No host, an empty host, or no URL at all: the sign-in callback.
        { "zolta:login", DeepLinkRoute::LoginCallback },
        { "zolta:/login", DeepLinkRoute::LoginCallback },
        { "zolta:///login", DeepLinkRoute::LoginCallback },
        { "not a link", DeepLinkRoute::LoginCallback },
        { "", DeepLinkRoute::LoginCallback },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(deep_link_route(entry.link), entry.route) << entry.link;
}

TEST(DeepLinkStoreSlug, IsThePathWithoutOuterSlashesWhenItIsAnIdentifier)
{
    // These two straddle the length limit: 64 characters is the longest slug accepted, and one
    // more gives no slug at all rather than a shortened one.
    std::string const sixty_four(64, 'a');
    std::string const sixty_five(65, 'a');
    std::pair<std::string, std::optional<std::string>> const cases[] = {
        { "zolta://store/My-Flow_2", "My-Flow_2" },
        { "zolta://store//abc//", "abc" },
        { "zolta://store/abc?x=1#frag", "abc" },
        { "zolta://store/" + sixty_four, sixty_four },
        { "zolta://store/" + sixty_five, std::nullopt },
        { "zolta://store/a/b", std::nullopt },
        { "zolta://store/", std::nullopt },
        { "zolta://store", std::nullopt },
        { "zolta://store/_abc", std::nullopt },
        { "zolta://store/a.b", std::nullopt },
        // Percent escapes stay as written, so an escaped letter does not make an identifier.
        { "zolta://store/%41bc", std::nullopt },
        { "zolta://store/a b", std::nullopt },
        // Dot segments are resolved before the path is read.
        { "zolta://store/x/../abc", "abc" },
    };
    for (auto const& [link, slug] : cases)
        EXPECT_EQ(deep_link_store_slug(link), slug) << link;
}

// The first pair of a name is chosen before it is checked. With flow=a%20b&flow=ok the first value
// decodes to "a b", which is no identifier, and the valid second one is not used in its place.
// Unlike the store path, names and values here are percent-decoded, so flow=%41bc gives "Abc" and
// fl%6Fw counts as flow.
TEST(DeepLinkFeedbackIds, TakeTheFirstPairOfEachNameAndKeepOnlyIdentifiers)
{
    struct Case {
        char const* link;
        std::optional<std::string> flow;
        std::optional<std::string> run;
    };
    Case const cases[] = {
        { "zolta://feedback?flow=abc&run=r_1", "abc", "r_1" },
        { "zolta://feedback?flow=a%20b&flow=ok", std::nullopt, std::nullopt },
        { "zolta://feedback?flow=ok&flow=a%20b", "ok", std::nullopt },
        { "zolta://feedback", std::nullopt, std::nullopt },
        { "zolta://feedback?", std::nullopt, std::nullopt },
        { "zolta://feedback?run=r-2&&flow=%41bc", "Abc", "r-2" },
        { "zolta://feedback?flow=.hidden&run=a/b", std::nullopt, std::nullopt },
        { "zolta://feedback?flow=a+b", std::nullopt, std::nullopt },
        { "zolta://feedback?flow&run=", std::nullopt, std::nullopt },
        { "zolta://feedback?fl%6Fw=x1", "x1", std::nullopt },
    };
    for (auto const& entry : cases) {
        auto ids = deep_link_feedback_ids(entry.link);
        EXPECT_EQ(ids.flow, entry.flow) << entry.link;
        EXPECT_EQ(ids.run, entry.run) << entry.link;
    }
}

// An identifier has 1 to 64 characters, starts with an ASCII letter or digit, and may go on with
// letters, digits, hyphens and underscores. So "0-_Z" passes while "-a" and "_a" fail on their
// first character.
TEST(DeepLinkIdentifier, FollowsTheRule)
{
    EXPECT_TRUE(is_deep_link_identifier("a"));
    EXPECT_TRUE(is_deep_link_identifier("0-_Z"));
    EXPECT_TRUE(is_deep_link_identifier(std::string(64, '9')));
    EXPECT_FALSE(is_deep_link_identifier(""));
    EXPECT_FALSE(is_deep_link_identifier("-a"));
    EXPECT_FALSE(is_deep_link_identifier("_a"));
    EXPECT_FALSE(is_deep_link_identifier(std::string(65, 'a')));
    EXPECT_FALSE(is_deep_link_identifier("aé"));
}

// Records what the listener does, in order.
class ListenerFixture : public ::testing::Test {
protected:
    ListenerFixture()
    {
        actions.show_main_window = [this] { log.push_back("show"); };
        // The payload is logged as dumped JSON, so an event without data reads "null" and a string
        // keeps its quotes, which the expected lines must spell out.
        actions.emit = [this](std::string event, Json payload) { log.push_back(event + " " + payload.dump()); };
        // This callback goes to the real state store and logs nothing itself; whether it accepted
        // a link shows only in the lines that follow.
        actions.consume_login_state = [this](std::string const& link) { return states.consume_link(link); };
        actions.start_login_completion = [this](std::string link) { log.push_back("complete " + link); };
        actions.write_error_line = [this](std::string_view line) { log.push_back("stderr " + std::string(line)); };
    }

    void deliver(Json const& payload) { route_deep_link_delivery(payload, actions); }

    zolta::auth::PendingLoginStates states;
    DeepLinkActions actions;
    std::vector<std::string> log;
};

// Five links produce four pairs of lines, since the https link is skipped without a trace. A bad
// slug such as a/b still opens the store, with an empty string as payload, and a bad flow id
// becomes null while the valid run id is kept.
TEST_F(ListenerFixture, RoutesEachLinkOfADeliveryInOrder)
{
    deliver(Json::array({ "zolta://LOGIN", "zolta://store//abc//", "https://example.com/",
        "zolta://feedback?flow=a%20b&flow=ok&run=r1", "zolta://store/a/b" }));
    std::vector<std::string> const expected {
        "show",
        "zolta-open-login null",
        "show",
        "zolta-open-store \"abc\"",
        "show",
        R"(zolta-open-feedback {"flow":null,"run":"r1"})",
        "show",
        "zolta-open-store \"\"",
    };
    EXPECT_EQ(log, expected);
}

// The first delivery uses up the state that begin() issued, so the identical second link finds
// nothing pending and leaves just the error line, without showing the window.
TEST_F(ListenerFixture, ASignInCallbackIsAcceptedOnceThenOnlyLogged)
{
    auto state = states.begin();
    std::string link = "zolta://auth/callback?token=t0k&state=" + state;
    deliver(Json::array({ link }));
    deliver(Json::array({ link }));

    std::vector<std::string> const expected {
        "show",
        "zolta-login-processing null",
        "complete zolta://auth/callback?token=t0k&state=" + state,
        "stderr " + std::string(UNMATCHED_LOGIN_STATE_LINE),
    };
    EXPECT_EQ(log, expected);
}

TEST_F(ListenerFixture, ACallbackWithoutAPendingStateNeitherShowsNorSends)
{
    // One state is left pending on purpose: the three links must be refused because they do not
    // carry it, not because the store is empty.
    states.begin();
    deliver(Json::array({ "zolta://auth/callback?state=never-issued", "zolta://", "zolta://other" }));
    EXPECT_EQ(log, std::vector<std::string>(3, "stderr " + std::string(UNMATCHED_LOGIN_STATE_LINE)));
}

TEST_F(ListenerFixture, TheCompletionGetsTheNormalisedLink)
{
    // The link is rewritten before it is handed on: outer spaces go, the scheme becomes lower
    // case, a/../cb shrinks to cb and the inner space turns into %20. The host keeps its spelling,
    // "Auth".
    auto state = states.begin();
    deliver(Json::array({ "  ZOLTA://Auth/a/../cb?state=" + state + "&x=a b" }));
    // An accepted callback logs show, processing and complete, in that order. The assertion stops
    // the test before log[2] is read from a shorter log.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], "complete zolta://Auth/cb?state=" + state + "&x=a%20b");
}

TEST_F(ListenerFixture, AnUnreadablePayloadIsIgnoredAsAWhole)
{
    // Two of these arrays begin with a valid login link, followed by a number or by text that is
    // no URL. The log must stay empty even so, which means the whole payload is checked before its
    // first link is routed.
    Json const payloads[] = {
        Json::object({ { "url", "zolta://login" } }),
        Json("zolta://login"),
        Json::array({ "zolta://login", 7 }),
        Json::array({ "zolta://login", "no scheme here" }),
        Json(nullptr),
    };
    for (auto const& payload : payloads)
        deliver(payload);
    EXPECT_TRUE(log.empty());
}

TEST(DeepLinksInArguments, KeepsOnlyLinksOfTheApplicationsScheme)
{
    std::vector<std::string> const arguments { "--headless", "zolta://store/x", "/home/me/file", "https://a.b/",
        "Zolta://login", "zolta" };
    EXPECT_EQ(deep_links_in_arguments(arguments), (std::vector<std::string> { "zolta://store/x", "Zolta://login" }));
}

TEST(DeepLinksInArguments, ARestartKeepsTheCommandLineWithoutTheLinks)
{
    std::vector<std::string> const argv { "zolta://program-name", "--headless", "zolta://store/x", "Zolta://login", "x" };
    EXPECT_EQ(arguments_without_deep_links(argv),
        (std::vector<std::string> { "zolta://program-name", "--headless", "x" }))
        << "the program's own name stays, whatever it looks like";
}

// The launch's links are routed once, as one delivery, only when setup is done and the page has asked, in
// whichever order the two come.
TEST(LaunchLinks, AreRoutedOnceWhenSetupIsDoneAndThePageAsks)
{
    // Both orders run the same checks, so whichever call comes second has to trigger the routing.
    for (bool asked_first : { true, false }) {
        std::vector<Json> deliveries;
        LaunchLinks links({ "zolta://store/a", "zolta://login" }, [&](Json delivery) { deliveries.push_back(delivery); });
        if (asked_first) {
            // Calling current() is how the page asks: it returns the links at once, even before
            // setup is done, and also records the request.
            EXPECT_EQ(links.current(), (Json { "zolta://store/a", "zolta://login" }));
            EXPECT_TRUE(deliveries.empty()) << "setup is not done yet";
            links.setup_done();
        } else {
            links.setup_done();
            EXPECT_TRUE(deliveries.empty()) << "the page has not asked yet";
            EXPECT_FALSE(links.routed());
            links.current();
        }
        ASSERT_EQ(deliveries, (std::vector<Json> { Json { "zolta://store/a", "zolta://login" } })) << asked_first;
        EXPECT_TRUE(links.routed());
        // A page loaded again asks again: it gets the links, which are not routed again.
        EXPECT_EQ(links.current(), (Json { "zolta://store/a", "zolta://login" }));
        // A repeated setup_done() must not deliver again either, hence the count of one below.
        links.setup_done();
        EXPECT_EQ(deliveries.size(), 1u);
    }

    std::size_t routes = 0;
    // Without launch links there is nothing to route: current() returns null instead of an empty
    // array, the callback is not called, and routed() stays false even though both conditions were
    // met.
    LaunchLinks none({}, [&](Json) { ++routes; });
    none.setup_done();
    EXPECT_EQ(none.current(), Json(nullptr));
    EXPECT_EQ(routes, 0u);
    EXPECT_FALSE(none.routed());
}

// A launch link goes the way of a link delivered to the running application.
TEST_F(ListenerFixture, ALaunchLinkIsRoutedLikeADelivery)
{
    // The handler passes the delivery to the fixture's own router, so the foreign https link
    // leaves no line and the absent run id appears as null.
    LaunchLinks links({ "zolta://feedback?flow=f1", "https://elsewhere" }, [this](Json delivery) { deliver(delivery); });
    links.setup_done();
    links.current();
    EXPECT_EQ(log, (std::vector<std::string> { "show", R"(zolta-open-feedback {"flow":"f1","run":null})" }));
}

}
