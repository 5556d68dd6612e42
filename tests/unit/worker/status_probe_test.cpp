/*
 * Tests how the outcome of a status request is turned into a verdict on the worker: healthy, not
 * healthy, or answering but unreadable. Two helpers build the two possible outcomes, a complete
 * reply or an error that may still carry a status. One table then runs them through
 * read_status_probe twice, with an expected instance and without one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "worker/worker_liveness.h"

using namespace zolta;

namespace {

// The JSON bodies in the table repeat this text literally, so a change here has to be made there
// too.
constexpr std::string_view OUR_INSTANCE = "instance-of-this-spawn";

// A reply that was read to its end; whether its body makes sense is left to the code under test.
HttpResult<HttpResponse> status_reply(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// A probe that failed: with the status of a reply whose head had come, or none when nothing came.
HttpResult<HttpResponse> failed_probe(HttpErrorKind kind, std::optional<int> status, std::string message)
{
    HttpError error;
    error.kind = kind;
    error.status = status;
    error.message = std::move(message);
    return std::unexpected(std::move(error));
}

// One outcome of a request with both verdicts expected for it, since the same reply can mean
// different things in the two modes.
struct ProbeCase {
    char const* name;
    HttpResult<HttpResponse> reply;
    // What it says with a picked port (the instance is compared) and with a fixed one (any 2xx will do).
    StatusProbe picked_port;
    StatusProbe fixed_port;
};

// A reply that came but could not be read is the worker answering, never the worker being dead: only a reply that
// never came, another status or another instance's answer leave it unanswered.
TEST(StatusProbeReply, ReadsWhatAReplySaysOfTheWorker)
{
    // The status counts first: a 503 is not healthy even with the right instance in its body. With
    // a 2xx the instance decides: a different one is not healthy, while a missing, non-text or
    // unparsable one is unreadable. Errors follow the same rule through their status: a timeout
    // with 200 is unreadable, a timeout without a status is not healthy, and a broken body with
    // 503 is not healthy either.
    ProbeCase const cases[] = {
        { "our instance", status_reply(200, R"({"instance":"instance-of-this-spawn","version":"1"})"),
            StatusProbe::Healthy, StatusProbe::Healthy },
        { "another instance", status_reply(200, R"({"instance":"someone-else"})"), StatusProbe::NotHealthy,
            StatusProbe::Healthy },
        { "no instance", status_reply(200, R"({"version":"1"})"), StatusProbe::Unreadable, StatusProbe::Healthy },
        { "an instance that is no text", status_reply(200, R"({"instance":7})"), StatusProbe::Unreadable,
            StatusProbe::Healthy },
        { "no JSON", status_reply(200, "busy"), StatusProbe::Unreadable, StatusProbe::Healthy },
        { "JSON that is no object", status_reply(200, R"(["instance-of-this-spawn"])"), StatusProbe::Unreadable,
            StatusProbe::Healthy },
        { "an empty 204", status_reply(204, ""), StatusProbe::Unreadable, StatusProbe::Healthy },
        { "not ready", status_reply(503, R"({"instance":"instance-of-this-spawn"})"), StatusProbe::NotHealthy,
            StatusProbe::NotHealthy },
        { "a body that broke off",
            failed_probe(HttpErrorKind::Transport, 200, "error reading response body for url (x): transfer closed"),
            StatusProbe::Unreadable, StatusProbe::Healthy },
        { "no memory for the body",
            failed_probe(HttpErrorKind::Transport, 200, "error reading response body for url (x): no memory"),
            StatusProbe::Unreadable, StatusProbe::Healthy },
        { "a body that came too slowly",
            failed_probe(HttpErrorKind::Timeout, 200, "error reading response body for url (x): timed out"),
            StatusProbe::Unreadable, StatusProbe::Healthy },
        { "a body too large", failed_probe(HttpErrorKind::BodyTooLarge, 200, "response body is too large"),
            StatusProbe::Unreadable, StatusProbe::Healthy },
        { "a refusal whose body broke off",
            failed_probe(HttpErrorKind::Transport, 503, "error reading response body for url (x)"),
            StatusProbe::NotHealthy, StatusProbe::NotHealthy },
        { "no answer in time", failed_probe(HttpErrorKind::Timeout, std::nullopt, "error sending request: timed out"),
            StatusProbe::NotHealthy, StatusProbe::NotHealthy },
        { "a refused connection",
            failed_probe(HttpErrorKind::Transport, std::nullopt, "error sending request: couldn't connect"),
            StatusProbe::NotHealthy, StatusProbe::NotHealthy },
        { "stopped", failed_probe(HttpErrorKind::Cancelled, std::nullopt, "cancelled"), StatusProbe::NotHealthy,
            StatusProbe::NotHealthy },
    };
    for (auto const& probe : cases) {
        SCOPED_TRACE(probe.name);
        EXPECT_EQ(read_status_probe(probe.reply, OUR_INSTANCE), probe.picked_port);
        // Without an instance to compare, the body plays no part: "busy" with a 200 is healthy
        // here but unreadable in the call above. The same goes for a body that broke off after a
        // 200.
        EXPECT_EQ(read_status_probe(probe.reply, std::nullopt), probe.fixed_port);
    }
}

}
