/*
 * Checks how stored proxies are created, updated and deleted, through calls that take the worker
 * state and answer either a value or an error text. The tests compare the answer with two other
 * views of the same change: the list held in memory and the settings text written out. Deletion
 * also reaches into the profiles, which link to a proxy by its id, so that test follows the change
 * as far as the proxy a run would use. The failure test breaks writing and locks step by step, and
 * the order of those steps matters.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "profiles/proxies.h"
#include "support/profiles_fixture.h"
#include "worker/run_resolution.h"

using namespace zolta;

namespace {

class ProxiesTest : public ProfilesFixture {
protected:
    // Hands back an empty entry when creation fails, so that the calling test goes on and reports
    // its own mismatches. A fatal ASSERT cannot be used in a function that returns a value. The
    // streamed error() is evaluated only when the check fails, so it is not read from a successful
    // result.
    ProxyEntry create(CreateProxyRequest const& request)
    {
        auto created = create_proxy(*state, request);
        EXPECT_TRUE(created) << created.error();
        return created ? *created : ProxyEntry {};
    }
};

}

TEST_F(ProxiesTest, CreationChecksNameServerAndProtocolInThatOrder)
{
    ASSERT_TRUE(state);
    struct Case {
        CreateProxyRequest request;
        std::string expected;
    };
    // Each row leaves the later fields bad as well, so the message shows which check came first:
    // row one has three faults and is refused for its name. The no-break space in row two counts
    // as blank. Protocols are matched by case, so "HTTP" is refused, and the message quotes the
    // trimmed value: two spaces leave nothing between the colon and the full stop.
    Case const cases[] = {
        { { .name = " ", .server = " ", .protocol = "ftp" }, "Proxy name cannot be empty" },
        { { .name = "Home", .server = "\t\u00a0", .protocol = "ftp" }, "Proxy server cannot be empty" },
        { { .name = "Home", .server = "1.2.3.4:80", .protocol = "HTTP" },
            "Invalid protocol: HTTP. Must be http, socks5, or https" },
        { { .name = "Home", .server = "1.2.3.4:80", .protocol = "  " },
            "Invalid protocol: . Must be http, socks5, or https" },
        { { .name = "Home", .server = "1.2.3.4:80", .protocol = "socks4" },
            "Invalid protocol: socks4. Must be http, socks5, or https" },
    };
    for (auto const& [request, expected] : cases)
        EXPECT_EQ(create_proxy(*state, request).error(), expected) << request.name << "|" << request.protocol;
    EXPECT_TRUE(proxies().empty());
    EXPECT_EQ(settings_text(), "");
}

TEST_F(ProxiesTest, CreationTrimsTheNamedFieldsAndKeepsCredentialsAsGiven)
{
    ASSERT_TRUE(state);
    // Read before the call, this gives created_at a lower bound without knowing the exact time.
    auto before = WorkerState::now_millis();
    auto proxy = create({ .name = "  Office ",
        .server = " 10.0.0.1:1080 ",
        .protocol = " socks5 ",
        .username = " ann ",
        .password = "   ",
        .notes = std::nullopt });
    EXPECT_EQ(proxy.name, "Office");
    EXPECT_EQ(proxy.server, "10.0.0.1:1080");
    EXPECT_EQ(proxy.protocol, "socks5");
    // Credentials are not trimmed, since spaces may belong to them; only a value made of nothing
    // but blanks, like this password, becomes no value.
    EXPECT_EQ(proxy.username, " ann ");
    EXPECT_EQ(proxy.password, std::nullopt);
    EXPECT_EQ(proxy.notes, std::nullopt);
    EXPECT_GE(proxy.created_at, before);
    // The id is built from the creation time: created_at 1700000000000 gives "proxy1700000000000".
    EXPECT_EQ(proxy.id, "proxy" + std::to_string(proxy.created_at));

    // Appended in order and written with every key.
    auto second = create({ .name = "Office", .server = "10.0.0.1:1080", .protocol = "http" });
    // The second proxy repeats the name and server of the first, so neither has to be unique. The
    // size check is fatal because the next line reads index 1.
    ASSERT_EQ(proxies().size(), 2u);
    EXPECT_EQ(proxies()[1], second);
    auto const written = settings_json()["proxies"];
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["username"], " ann ");
    EXPECT_TRUE(written[0]["password"].is_null());
}

TEST_F(ProxiesTest, UpdateAppliesEachFieldByItsRule)
{
    ASSERT_TRUE(state);
    auto proxy = create({ .name = "Office",
        .server = "10.0.0.1:80",
        .protocol = "http",
        .username = "ann",
        .password = "secret",
        .notes = "first floor" });

    // Leaving a member out of the request means "keep it", which is why notes is absent here. A
    // blank value does count as given, and its effect depends on the field: the name ignores it,
    // the password is cleared by it.
    auto updated = update_proxy(*state,
        { .id = proxy.id,
            .name = "  ",
            .server = " 10.0.0.2:81 ",
            .username = " bob ",
            .password = " ",
            .protocol = " https " });
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->name, "Office");         // blank: unchanged
    EXPECT_EQ(updated->server, "10.0.0.2:81");  // trimmed
    EXPECT_EQ(updated->username, "bob");        // trimmed, unlike creation
    EXPECT_EQ(updated->password, std::nullopt); // blank: cleared
    EXPECT_EQ(updated->protocol, "https");
    EXPECT_EQ(updated->notes, "first floor");   // not given: kept
    EXPECT_EQ(updated->id, proxy.id);
    EXPECT_EQ(updated->created_at, proxy.created_at);
    EXPECT_EQ(proxies().front(), *updated);
    EXPECT_EQ(settings_json()["proxies"][0]["server"], "10.0.0.2:81");

    auto cleared = update_proxy(*state, { .id = proxy.id, .notes = "" });
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(cleared->notes, std::nullopt);
}

TEST_F(ProxiesTest, UpdateRefusesUnknownIdsAndProtocolsWithoutChangingAnything)
{
    ASSERT_TRUE(state);
    auto proxy = create({ .name = "Office", .server = "10.0.0.1:80", .protocol = "http" });
    auto const written = settings_text();

    // The id is compared exactly: with one space added it matches nothing, and the message repeats
    // it untrimmed.
    EXPECT_EQ(update_proxy(*state, { .id = proxy.id + " ", .name = "Other" }).error(),
        "Proxy not found: " + proxy.id + " ");
    // The refused protocol refuses the whole edit: the name given with it does not stick either.
    EXPECT_EQ(update_proxy(*state, { .id = proxy.id, .name = "Renamed", .protocol = " ftp " }).error(),
        "Invalid protocol: ftp");
    EXPECT_EQ(proxies().front(), proxy);
    EXPECT_EQ(settings_text(), written);
}

TEST_F(ProxiesTest, DeletionUnlinksEveryProfileAndKeepsTheirOwnProxyText)
{
    ASSERT_TRUE(state);
    auto proxy = create({ .name = "Office", .server = "10.0.0.1:80", .protocol = "http" });
    auto other = create({ .name = "Other", .server = "10.0.0.9:80", .protocol = "http" });
    add_profile("a", "/p/a");
    add_profile("b", "/p/b");
    add_profile("c", "/p/c");
    // The links are set straight in the list to get three situations: "a" has a link and its own
    // proxy text, "b" has only the link, and "c" points at the proxy that stays.
    ASSERT_TRUE(state->profiles().with([&](std::vector<ProfileEntry>& list) {
        list[0].proxy_id = proxy.id;
        list[0].proxy = "own:1";
        list[1].proxy_id = proxy.id;
        list[2].proxy_id = other.id;
    }));

    auto before = WorkerState::now_millis();
    auto deleted = delete_proxy(*state, proxy.id);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(*deleted);
    auto const list = profiles();
    EXPECT_EQ(list[0].proxy_id, std::nullopt);
    EXPECT_EQ(list[0].proxy, "own:1");
    EXPECT_GE(list[0].updated_at, before);
    EXPECT_EQ(list[1].proxy_id, std::nullopt);
    EXPECT_GE(list[1].updated_at, before);
    EXPECT_EQ(list[2].proxy_id, other.id);
    // A newer time here would mean that deletion also stamps profiles it did not unlink.
    EXPECT_EQ(list[2].updated_at, 1u);
    ASSERT_EQ(proxies().size(), 1u);
    EXPECT_TRUE(settings_json()["profiles"][0]["proxyId"].is_null());

    // The profile that had both now runs with its own proxy text.
    auto run = resolve_workflow_profile(*state, std::string("a"));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->proxy, "own:1");

    // Deleting an id that is already gone is no error: it answers false and leaves the settings
    // text as it was.
    auto const written = settings_text();
    auto again = delete_proxy(*state, proxy.id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(settings_text(), written);
}

TEST_F(ProxiesTest, DeletionRemovesEveryProxySharingTheId)
{
    ASSERT_TRUE(state);
    // Entries are built by hand because create_proxy picks the id itself, so a test could not ask
    // it for two equal ones.
    auto proxy = [](std::string id) {
        ProxyEntry entry;
        entry.id = std::move(id);
        entry.name = entry.id;
        entry.server = "s:1";
        entry.protocol = "http";
        return entry;
    };
    ASSERT_TRUE(state->proxies().set({ proxy("proxy1"), proxy("proxy1"), proxy("proxy2") }));
    EXPECT_EQ(delete_proxy(*state, "proxy1"), true);
    ASSERT_EQ(proxies().size(), 1u);
    EXPECT_EQ(proxies()[0].id, "proxy2");
}

TEST_F(ProxiesTest, BrokenLocksAndFailedWritesAnswerTheirMessages)
{
    ASSERT_TRUE(state);
    auto proxy = create({ .name = "Office", .server = "10.0.0.1:80", .protocol = "http" });

    // A failed write keeps the change in memory.
    break_settings_writes();
    // The list still grows to two although the call answers an error, so an error from these calls
    // does not mean that nothing changed.
    EXPECT_EQ(create_proxy(*state, { .name = "New", .server = "s:1", .protocol = "http" }).error(),
        "Failed to lock sensitive page guard");
    EXPECT_EQ(proxies().size(), 2u);
    EXPECT_EQ(update_proxy(*state, { .id = proxy.id, .name = "Renamed" }).error(),
        "Failed to lock sensitive page guard");
    EXPECT_EQ(proxies().front().name, "Renamed");

    // The proxy stays removed when the profiles cannot be unlinked.
    state->profiles().break_for_testing();
    // Writes are still broken at this point, yet the answer names the profiles lock: unlinking is
    // tried before the write that would have failed.
    EXPECT_EQ(delete_proxy(*state, proxy.id).error(), "Failed to lock profiles");
    EXPECT_EQ(proxies().size(), 1u);

    // This lock is broken last, because the checks above still read the proxy list.
    state->proxies().break_for_testing();
    for (auto const& result : { list_proxies(*state).error(),
             create_proxy(*state, { .name = "N", .server = "s", .protocol = "http" }).error(),
             update_proxy(*state, { .id = proxy.id }).error(), delete_proxy(*state, proxy.id).error() })
        EXPECT_EQ(result, "Failed to lock proxies");
}
