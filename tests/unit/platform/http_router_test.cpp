/*
 * Builds HttpRequest values by hand and gives them straight to an HttpRouter, so routing is
 * checked without a socket. The handlers of the shared router answer with their route's name and
 * captured parameters, which makes the response body show both the route chosen and what it
 * captured. The percent coding helpers and the header lookup are checked directly.
 */
#include <gtest/gtest.h>

#include "net/http_server.h"

using namespace zolta::net;

namespace {

HttpRouter make_router()
{
    HttpRouter router;
    // The inner lambda holds its own copy of the name because the handlers leave this function
    // with the returned router. For "get" with id abc the body is "get id=abc".
    auto named = [](std::string name) {
        return [name](HttpRequest const& request) {
            std::string text = name;
            for (auto const& [key, value] : request.path_params)
                text += " " + key + "=" + value;
            return HttpResponse::text(200, text);
        };
    };
    router.add("GET", "/api/v1/flows", named("list"));
    router.add("GET", "/api/v1/flows/{id}", named("get"));
    router.add("POST", "/api/v1/flows/{id}/stream", named("stream"));
    router.add("DELETE", "/api/v1/flows/{id}", named("delete"));
    // The tail takes the rest of the path, slashes included, and may be empty: /files/ matches
    // with an empty rest, /files does not match.
    router.add("GET", "/files/{*rest}", named("files"));
    return router;
}

}

TEST(HttpRouter, MatchesLiteralsParametersAndTails)
{
    auto router = make_router();
    // HEAD is answered by the GET route. A path known only under other methods gives 405, an
    // unknown one 404. A plain {id} takes exactly one non-empty segment, so both /api/v1/flows/
    // and /api/v1/flows/abc/ miss.
    struct Case {
        char const* method;
        char const* path;
        int status;
        char const* body;
    } const cases[] = {
        { "GET", "/api/v1/flows", 200, "list" },
        { "HEAD", "/api/v1/flows", 200, "list" },
        { "GET", "/api/v1/flows/abc", 200, "get id=abc" },
        { "DELETE", "/api/v1/flows/abc", 200, "delete id=abc" },
        { "POST", "/api/v1/flows/abc/stream", 200, "stream id=abc" },
        { "GET", "/files/a/b/c.png", 200, "files rest=a/b/c.png" },
        { "GET", "/files/", 200, "files rest=" },
        { "PUT", "/api/v1/flows/abc", 405, "Method Not Allowed" },
        { "GET", "/api/v1/flows/abc/stream", 405, "Method Not Allowed" },
        { "GET", "/api/v1/flows/", 404, "Not Found" },
        { "GET", "/api/v1/flows/abc/", 404, "Not Found" },
        { "GET", "/api/v1/flowsx", 404, "Not Found" },
        { "GET", "/files", 404, "Not Found" },
        { "GET", "api/v1/flows", 404, "Not Found" },
    };
    for (auto const& test : cases) {
        HttpRequest request;
        request.method = test.method;
        // Only path is filled in here; raw_path keeps its default, unlike in the next test.
        request.path = test.path;
        auto response = router.dispatch(request);
        EXPECT_EQ(response.status, test.status) << test.method << " " << test.path;
        EXPECT_EQ(response.body, test.body) << test.method << " " << test.path;
    }
}

TEST(HttpRouter, SplitsThePathAsSentBeforeDecodingItsSegments)
{
    auto router = make_router();
    // An encoded slash does not split a segment: a%2Fb arrives as the single id a/b. Literal
    // segments are compared after decoding, so fl%6Fws still means flows, and a broken escape such
    // as %zz is kept as it stands.
    struct Case {
        char const* method;
        char const* raw_path;
        int status;
        char const* body;
    } const cases[] = {
        { "GET", "/api/v1/flows/a%2Fb", 200, "get id=a/b" },
        { "POST", "/api/v1/flows/a%2Fb/stream", 200, "stream id=a/b" },
        { "GET", "/api/v1/flows/a%2Fb%2Fstream", 200, "get id=a/b/stream" },
        { "GET", "/api/v1/fl%6Fws", 200, "list" },
        { "GET", "/files/a%2F..%2Fb/c%20d.png", 200, "files rest=a/../b/c d.png" },
        { "GET", "/api/v1/flows/%zz", 200, "get id=%zz" },
    };
    for (auto const& test : cases) {
        HttpRequest request;
        request.method = test.method;
        request.raw_path = test.raw_path;
        // The decoded path is set as well, so a router that split this one would see flows/a/b,
        // two segments after flows, and answer 404.
        request.path = percent_decode(test.raw_path);
        auto response = router.dispatch(request);
        EXPECT_EQ(response.status, test.status) << test.method << " " << test.raw_path;
        EXPECT_EQ(response.body, test.body) << test.method << " " << test.raw_path;
    }
    // Passing true turns a plus into a space; without it the plus stays. The unfinished %2 at the
    // end is left alone.
    EXPECT_EQ(percent_decode("a+b%20c%2", true), "a b c%2");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(HttpRouter, TellsWhereEachRoutesHandlerRuns)
{
    HttpRouter router;
    router.add("GET", "/health", [](HttpRequest const&) { return HttpResponse::text(200, "ok"); }, HandlerThread::Io);
    // No thread is named, so the route gets Pool.
    router.add("GET", "/{*rest}", [](HttpRequest const&) { return HttpResponse::text(200, "pool"); });
    // HEAD takes the thread of the GET route. POST /health matches no route, and lookup still
    // reports Pool for it.
    struct Case {
        char const* method;
        char const* path;
        HandlerThread thread;
    } const cases[] = {
        { "GET", "/health", HandlerThread::Io },
        { "HEAD", "/health", HandlerThread::Io },
        { "GET", "/health/more", HandlerThread::Pool },
        { "POST", "/health", HandlerThread::Pool },
    };
    for (auto const& test : cases) {
        HttpRequest request;
        request.method = test.method;
        request.path = test.path;
        EXPECT_EQ(router.lookup(request).thread, test.thread) << test.method << " " << test.path;
    }
}

TEST(HttpRouter, ReadsHeadersWithoutRegardToCase)
{
    HttpRequest request;
    request.headers.emplace("X-Zolta-Bridge-Token", "secret");
    EXPECT_EQ(request.header("x-zolta-bridge-token"), "secret");
    // A name that is only the beginning of a stored one must not match.
    EXPECT_FALSE(request.header("x-zolta-bridge").has_value());
}

TEST(HttpRouter, PercentEncodesEverythingButUnreservedCharacters)
{
    EXPECT_EQ(percent_encode("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(percent_encode("a b/c?d&e=f"), "a%20b%2Fc%3Fd%26e%3Df");
    // Other characters are encoded byte by byte from their UTF-8 form: the first letter is three
    // bytes and gives three escapes, while n and h stay plain.
    EXPECT_EQ(percent_encode("ảnh"), "%E1%BA%A3nh");
}
