/*
 * Checks what stands between a request and its handler on the REST server, mostly with tables of
 * cases sent through the fixture's request helpers. Together the tests fix an order: the Host is
 * checked first, then the CORS layer answers preflights, then comes the key, and only after it the
 * method and the size of the body. Raw connections are used where the exact bytes of a header line
 * matter, and httplib where an OPTIONS request is needed. Some tests change the key or the public
 * URL in the shared state while the server runs and expect the next request to follow.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include <httplib.h>

#include "rest_server_fixture.h"
#include "support/raw_connection.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

class RestRoutesTest : public RestServerFixture {
protected:
    // Sets the key before the server starts, so tests that want an open route or a refusal can
    // rely on K being required. The check for a fatal failure is needed because an ASSERT in the
    // base leaves only the base function, and state may then be null.
    void SetUp() override
    {
        RestServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(state->api_key().set(std::string("K")));
        start_server();
        ASSERT_TRUE(api->is_running());
    }
};

}

TEST_F(RestRoutesTest, KeyCheckAndRouting)
{
    struct Case {
        char const* name;
        HttpMethod method;
        std::string path;
        std::vector<HttpHeader> headers;
        int status;
    };
    // The scheme is accepted as "Bearer" and "bearer" but not as "BEARER", and exactly one space
    // belongs to it: of "Bearer  K" the key would be " K" with its leading space. When both
    // headers are present x-api-key alone decides, so a right bearer does not help a wrong
    // x-api-key. A known path answers 405 only to a client with the key; an unknown path gives 404
    // even without one.
    std::vector<Case> const cases = {
        { "health is open", HttpMethod::Get, "/api/v1/health", {}, 200 },
        { "health under the API document's path too", HttpMethod::Get, "/api/health", {}, 200 },
        { "no key", HttpMethod::Get, "/api/v1/flow-jobs", {}, 401 },
        { "x-api-key", HttpMethod::Get, "/api/v1/flow-jobs", { { "X-Api-Key", "K" } }, 200 },
        { "bearer", HttpMethod::Get, "/api/v1/flow-jobs", { { "Authorization", "Bearer K" } }, 200 },
        { "lower-case bearer", HttpMethod::Get, "/api/v1/flow-jobs", { { "authorization", "bearer K" } }, 200 },
        { "upper-case bearer", HttpMethod::Get, "/api/v1/flow-jobs", { { "authorization", "BEARER K" } }, 401 },
        { "bearer with a second space", HttpMethod::Get, "/api/v1/flow-jobs", { { "authorization", "Bearer  K" } }, 401 },
        { "key with a suffix", HttpMethod::Get, "/api/v1/flow-jobs", { { "x-api-key", "KK" } }, 401 },
        { "wrong x-api-key beside a right bearer", HttpMethod::Get, "/api/v1/flow-jobs",
            { { "x-api-key", "nope" }, { "authorization", "Bearer K" } }, 401 },
        { "known path, other method, no key", HttpMethod::Put, "/api/v1/flow-jobs", {}, 401 },
        { "known path, other method, with key", HttpMethod::Put, "/api/v1/flow-jobs", { { "x-api-key", "K" } }, 405 },
        { "unknown path", HttpMethod::Get, "/api/v1/nothing-here", {}, 404 },
    };
    for (auto const& entry : cases) {
        auto built = request(entry.method, entry.path, entry.headers);
        // A PUT without a length would leave the server waiting for a body until its read time-out.
        if (entry.method == HttpMethod::Put)
            built.body = "";
        // The reply is taken whatever its status; send() reports a failure only when no HTTP
        // answer came at all.
        auto reply = send(built);
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        if (entry.status == 401) {
            // The body is the same for a missing key, a wrong one and a wrong scheme, so it does
            // not tell the client which it was.
            EXPECT_EQ(reply.body, R"({"error":"Invalid or missing X-API-Key header"})") << entry.name;
        }
    }
    for (char const* path : { "/api/v1/health", "/api/health" }) {
        auto health = get(path);
        // Compared as text, so the order of the fields and the absence of spaces are part of what
        // is checked.
        EXPECT_EQ(health.body, R"({"message":"Quorvex REST API is healthy","ok":true})") << path;
        EXPECT_EQ(health.header("content-type").value_or(""), "application/json") << path;
    }

    // A new key takes effect with the next request.
    ASSERT_TRUE(state->api_key().set(std::string("K2")));
    // The old key stops working at once; the server was not restarted and keeps no copy of its
    // own.
    EXPECT_EQ(get("/api/v1/flow-jobs", { { "x-api-key", "K" } }).status, 401);
    EXPECT_EQ(get("/api/v1/flow-jobs", { { "x-api-key", "K2" } }).status, 200);
    // Without a key set there is nothing to compare, and the route that gave 401 without a header
    // in the table above now gives 200.
    ASSERT_TRUE(state->api_key().set(std::nullopt));
    EXPECT_EQ(get("/api/v1/flow-jobs").status, 200);
}

TEST_F(RestRoutesTest, TheKeyCountsExactlyAsSent)
{
    // The key's header lines as they go over the wire: white space after a key makes another key, while the
    // white space between the colon and the value belongs to the line's form.
    struct Case {
        char const* name;
        std::string lines;
        int status;
    };
    // In "x-api-key: K \r\n" the space after the colon is dropped but the one after K stays, so
    // the server compares "K " with "K" and answers 401. Of two lines with the same name only the
    // first counts: a right second line does not save a wrong first one, and a wrong second one
    // does no harm.
    std::vector<Case> const cases = {
        { "plain", "x-api-key: K\r\n", 200 },
        { "no space after the colon", "X-API-KEY:K\r\n", 200 },
        { "a tab after the colon", "x-api-key:\tK\r\n", 200 },
        { "a trailing space", "x-api-key: K \r\n", 401 },
        { "a trailing tab", "x-api-key: K\t\r\n", 401 },
        { "bearer with a trailing space", "Authorization: Bearer K \r\n", 401 },
        { "bearer", "Authorization: Bearer K\r\n", 200 },
        { "the first of two lines counts", "x-api-key: K \r\nx-api-key: K\r\n", 401 },
        { "the first of two lines counts, right first", "x-api-key: K\r\nx-api-key: K \r\n", 200 },
    };
    auto const port = *api->listening_port();
    for (auto const& entry : cases) {
        auto connection = RawConnection::open(port);
        ASSERT_TRUE(connection) << entry.name;
        // The lines go out byte for byte, which a client library that trims or joins headers would
        // not ensure. Each entry ends in CRLF, so the last CRLF of the format is the blank line
        // that closes the head.
        ASSERT_TRUE(connection->send(
            fmt::format("GET /api/v1/flow-jobs HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", port, entry.lines)));
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << entry.name;
        // The space after the number belongs to the status line, so the code is compared as a
        // whole.
        EXPECT_TRUE(reply->starts_with(fmt::format("HTTP/1.1 {} ", entry.status))) << entry.name << ": " << *reply;
    }
}

TEST_F(RestRoutesTest, CorsLayer)
{
    // The layer answers every OPTIONS request as a preflight, without the key check.
    httplib::Client client("127.0.0.1", *api->listening_port());
    // The path needs a key for other methods, yet none is sent here: a browser does not put one on
    // a preflight, so the layer has to answer before the key check.
    auto preflight = client.Options("/api/v1/flows",
        { { "Origin", "http://localhost:5173" }, { "Access-Control-Request-Method", "POST" } });
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
    // The origin is echoed and not answered with a star, while methods and headers are open to
    // all.
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "*");

    // For a foreign origin the missing header is the refusal: the browser then blocks the page's
    // request. The status is left unchecked for that reason.
    auto foreign_preflight = client.Options("/api/v1/flows", { { "Origin", "https://evil.example" } });
    ASSERT_TRUE(foreign_preflight);
    EXPECT_FALSE(foreign_preflight->has_header("Access-Control-Allow-Origin"));

    // Refusals carry the layer's headers too.
    auto refused = get("/api/v1/flow-jobs", { { "Origin", "http://127.0.0.1:8080" } });
    // No key was sent, so this is a refusal by the key check. Without the origin header a local
    // page could not read the status or the message.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("access-control-allow-origin").value_or(""), "http://127.0.0.1:8080");

    // A foreign page with the right key is served; only the allowed-origin header is missing.
    auto foreign = get("/api/v1/flow-jobs", { { "x-api-key", "K" }, { "Origin", "https://evil.example" } });
    // The origin rule seen here only decides whether a browser lets the page read the reply; it
    // does not stop the request itself.
    EXPECT_EQ(foreign.status, 200);
    EXPECT_FALSE(foreign.header("access-control-allow-origin"));
}

TEST_F(RestRoutesTest, OversizedBodiesAreRefusedBeforeTheHandler)
{
    // 3 MiB, which is past the limit for JSON bodies. The quotes added below make it a valid JSON
    // string, so the refusal cannot come from a parse error.
    std::string big(3 * 1024 * 1024, 'x');
    auto built = request(HttpMethod::Post, "/api/v1/flows/missing/run",
        { { "x-api-key", "K" }, { "Content-Type", "application/json" } });
    built.body = "\"" + big + "\"";
    // The flow in the path is named "missing" and was never written, but the answer is about the
    // size: the handler that would look for it is not reached.
    EXPECT_EQ(send(built).status, 413);
    // Without the key, the key check answers first.
    built.headers = { { "Content-Type", "application/json" } };
    // Same body, same path, only the key header is gone. A client without the key therefore learns
    // nothing about the limit.
    EXPECT_EQ(send(built).status, 401);
}

TEST_F(RestRoutesTest, DocumentationRoutesAreOpenAndNeverShowTheKey)
{
    auto page = get("/api/docs");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
    // The page holds no API document itself; it names the address from which its script is to load
    // it.
    EXPECT_NE(page.body.find(R"(id="api-reference" data-url="/api/openapi.json")"), std::string::npos) << page.body;

    ASSERT_TRUE(state->api_enabled().set(true));
    auto docs = get("/api/docs.json");
    ASSERT_EQ(docs.status, 200);
    // An ordered_json keeps the fields as they were sent. The size is read before the lookups,
    // since operator[] on an object that is not const adds a null field for a name it does not
    // find, which would change the count.
    auto info = nlohmann::ordered_json::parse(docs.body);
    EXPECT_EQ(info.size(), 12u);
    // The key K is set in SetUp(), yet the field is null: this route is open, so it must not carry
    // the key.
    EXPECT_TRUE(info["apiKey"].is_null());
    EXPECT_EQ(info["authEnabled"], false);
    EXPECT_EQ(info["enabled"], true);
    EXPECT_TRUE(info["endpoints"].is_array() && !info["endpoints"].empty());

    // A proxy in front of the API forwards requests for the public URL's host.
    ASSERT_TRUE(state->public_url().set(std::string("https://api.example.net")));
    // The Host rule compares the port too, so the name alone would be refused with 403 before the
    // document is built.
    auto const local = "localhost:" + std::to_string(*api->listening_port());
    struct Case {
        char const* name;
        std::vector<HttpHeader> headers;
        std::string server;
    };
    // The server address in the document follows the request. From "https, http" the first entry
    // is taken, the one nearest the client; "," holds only empty entries, so the scheme falls back
    // to http. Without headers of its own the request carries the host and port from the URL it
    // was sent to.
    std::vector<Case> const cases = {
        { "forwarded https from a proxy", { { "Host", "api.example.net" }, { "X-Forwarded-Proto", "https, http" } },
            "https://api.example.net" },
        { "empty forwarded scheme", { { "Host", local }, { "X-Forwarded-Proto", "," } }, "http://" + local },
        { "host as sent", {}, "http://127.0.0.1:" + std::to_string(*api->listening_port()) },
    };
    for (auto const& entry : cases) {
        auto reply = get("/api/openapi.json", entry.headers);
        // Fatal, since the body of a refusal would make the checks below fail with misleading
        // messages.
        ASSERT_EQ(reply.status, 200) << entry.name;
        auto document = body_of(reply);
        // Looked for anywhere in the text, so the test does not depend on where the document lists
        // its servers. Only the first 400 characters are printed because the document is long.
        EXPECT_NE(reply.body.find(entry.server), std::string::npos) << entry.name << ": " << reply.body.substr(0, 400);
        EXPECT_EQ(document.value("openapi", ""), "3.0.3") << entry.name;
    }
}

TEST_F(RestRoutesTest, RequestsForAnotherHostAreRefusedBeforeRouting)
{
    auto const port = std::to_string(*api->listening_port());
    // The port is the right one and only the name is foreign, as when a page's own domain name is
    // made to point at the loopback address. A rule that looked at the port alone would let it
    // through.
    auto const foreign = "rebind.example:" + port;
    struct Case {
        char const* name;
        HttpMethod method;
        std::string path;
        std::string host;
        int status;
    };
    std::vector<Case> const cases = {
        { "health", HttpMethod::Get, "/api/v1/health", foreign, 403 },
        { "the endpoint list", HttpMethod::Get, "/api/docs.json", foreign, 403 },
        { "the API document", HttpMethod::Get, "/api/openapi.json", foreign, 403 },
        { "the documentation page", HttpMethod::Get, "/api/docs", foreign, 403 },
        { "the library", HttpMethod::Get, "/library/x.html", foreign, 403 },
        { "the media folder", HttpMethod::Get, "/media/x.svg", foreign, 403 },
        { "a keyed route with its key", HttpMethod::Get, "/api/v1/flow-jobs", foreign, 403 },
        { "an unknown path", HttpMethod::Get, "/nothing-here", foreign, 403 },
        { "the loopback address on another port", HttpMethod::Get, "/api/v1/health", "127.0.0.1:1", 403 },
        { "a loopback address without its port", HttpMethod::Get, "/api/v1/health", "127.0.0.1", 403 },
        { "an empty Host", HttpMethod::Get, "/api/v1/health", "", 403 },
        { "localhost", HttpMethod::Get, "/api/v1/health", "LocalHost:" + port, 200 },
        { "the IPv6 loopback", HttpMethod::Get, "/api/v1/health", "[::1]:" + port, 200 },
        { "the loopback address", HttpMethod::Get, "/api/v1/flow-jobs", "127.0.0.1:" + port, 200 },
    };
    for (auto const& entry : cases) {
        // The right key goes along with every request, so a refusal can only be due to the Host.
        auto reply = send(request(entry.method, entry.path, { { "Host", entry.host }, { "x-api-key", "K" } }));
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        if (entry.status == 403) {
            EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << entry.name;
            // Only the start of the message is compared; value() with a default gives an empty
            // string if the field is missing, which then fails the check.
            EXPECT_TRUE(body_of(reply).value("error", "").starts_with("Host not allowed")) << entry.name << ": " << reply.body;
        }
    }

    httplib::Client client("127.0.0.1", *api->listening_port());
    // Host and Origin agree here, as they would for a page served under the foreign name. The
    // preflight that would otherwise be answered with 200 is refused, because the Host check runs
    // ahead of the CORS layer.
    auto preflight = client.Options("/api/v1/flows",
        { { "Host", foreign }, { "Origin", "http://rebind.example:" + port }, { "Access-Control-Request-Method", "GET" } });
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 403);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));

    // The public URL's host is answered as soon as it is set, on whatever port a proxy in front uses.
    EXPECT_EQ(get("/api/v1/health", { { "Host", "zolta.example.com" } }).status, 403);
    // The host is taken out of the URL: the path "/base" plays no part, and the upper-case letter
    // does not keep "zolta.example.com" from matching below.
    ASSERT_TRUE(state->public_url().set(std::string("https://Zolta.example.com/base")));
    EXPECT_EQ(get("/api/v1/health", { { "Host", "zolta.example.com" } }).status, 200);
    // Unlike the loopback names, the public host is accepted with another port, since the proxy's
    // port need not be the server's.
    EXPECT_EQ(get("/api/v1/health", { { "Host", "zolta.example.com:8443" } }).status, 200);
    // Setting a public URL adds one host; it does not switch the check off for others.
    EXPECT_EQ(get("/api/v1/health", { { "Host", foreign } }).status, 403);
}
