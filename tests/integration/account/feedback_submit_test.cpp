/*
 * Checks what a feedback report looks like on the wire and which text comes back when sending
 * fails. The tests pass a fixed report through feedback::submit to the fixture's local server,
 * then compare the request it recorded or the error text. A scripted answer has to be installed
 * before the submission it is meant for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/feedback.h"
#include "account_server_fixture.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

class FeedbackSubmitTest : public AccountServerFixture {
protected:
    static FeedbackRequest report(std::optional<std::string> screenshot = std::nullopt)
    {
        return FeedbackRequest { .app_version = "0.3.15",
            .description = "Không chạy được flow",
            .os = "linux",
            .screenshot_base64 = std::move(screenshot),
            .worker_log_tail = "line 1\nline 2" };
    }

    // Folds both outcomes into one string, so a test expecting an error text also fails, showing
    // "success", when the report goes through.
    std::string submit_error(FeedbackRequest const& sent = report())
    {
        auto outcome = feedback::submit(server->base_url(), sent);
        return outcome ? std::string("success") : outcome.error().text();
    }
};

TEST_F(FeedbackSubmitTest, SendsTheReportAnonymously)
{
    // Without a stored session, the empty Cookie header checked below would prove nothing.
    ASSERT_TRUE(session.cookies.save("zolta_session=secret"));
    EXPECT_EQ(submit_error(), "success");
    EXPECT_EQ(submit_error(report("iVBORw0KGgo=")), "success");

    auto sent = server->requests_to(feedback::FEEDBACK_PATH);
    ASSERT_EQ(sent.size(), 2u);
    // Compared as raw text, which pins the key order, the explicit null for an absent screenshot
    // and the line break sent as an escape.
    EXPECT_EQ(sent[0]["body"], R"({"app_version":"0.3.15","description":"Không chạy được flow","os":"linux",)"
                               R"("screenshot_base64":null,"worker_log_tail":"line 1\nline 2"})");
    EXPECT_EQ(Json::parse(sent[1]["body"].get<std::string>())["screenshot_base64"], "iVBORw0KGgo=");
    EXPECT_EQ(StandinAccountServer::header_of(sent[0], "Cookie"), "");
    EXPECT_EQ(StandinAccountServer::header_of(sent[0], "Content-Type"), "application/json");
}

TEST_F(FeedbackSubmitTest, RefusalsAndTheirTexts)
{
    struct Case {
        Json script;
        std::string expected;
    };
    auto route = [](Json script) {
        script["route"] = "POST /api/feedback";
        return script;
    };
    // The wait comes from Retry-After when it parses, so "+7" gives 7s; a word, a negative number,
    // an overflowing one or no header gives 5s. Otherwise the text is statusMessage, then error,
    // then the status line: a statusMessage of 3 is not a string, so that row ends at "blocked".
    std::vector<Case> const cases {
        { route({ { "status", 429 }, { "headers", { { "Retry-After", "30" } } } }), "Gửi quá nhanh, thử lại sau 30s" },
        { route({ { "status", 429 }, { "headers", { { "Retry-After", "+7" } } } }), "Gửi quá nhanh, thử lại sau 7s" },
        { route({ { "status", 429 }, { "headers", { { "Retry-After", "soon" } } } }), "Gửi quá nhanh, thử lại sau 5s" },
        { route({ { "status", 429 }, { "headers", { { "Retry-After", "-3" } } } }), "Gửi quá nhanh, thử lại sau 5s" },
        { route({ { "status", 429 }, { "headers", { { "Retry-After", "99999999999999999999999" } } } }),
            "Gửi quá nhanh, thử lại sau 5s" },
        { route({ { "status", 429 } }), "Gửi quá nhanh, thử lại sau 5s" },
        { route({ { "status", 400 }, { "json", { { "statusMessage", "Mô tả quá ngắn" }, { "error", "short" } } } }),
            "Mô tả quá ngắn" },
        { route({ { "status", 403 }, { "json", { { "statusMessage", 3 }, { "error", "blocked" } } } }), "blocked" },
        { route({ { "status", 500 }, { "body", "<html>oops</html>" } }), "HTTP 500 Internal Server Error" },
        // A body cut off after the head: the head still says what happened.
        { route({ { "status", 429 }, { "headers", { { "Retry-After", "30" } } }, { "json", { { "error", "slow" } } },
              { "cut_after", 3 } }),
            "Gửi quá nhanh, thử lại sau 30s" },
        { route({ { "status", 400 }, { "json", { { "statusMessage", "Mô tả quá ngắn" } } }, { "cut_after", 3 } }),
            "HTTP 400 Bad Request" },
    };
    for (auto const& test : cases) {
        script(test.script);
        EXPECT_EQ(submit_error(), test.expected) << test.script.dump();
    }
}

TEST_F(FeedbackSubmitTest, SuccessWithoutAnIdIsNotASuccess)
{
    // These are JSON strings holding the body text, not JSON objects: an object without an id, an
    // id that is a number, and an empty body.
    for (Json const& body : { Json("{}"), Json(R"({"id": 5})"), Json("") }) {
        script({ { "route", "POST /api/feedback" }, { "status", 200 }, { "body", body } });
        auto error = submit_error();
        EXPECT_TRUE(error.starts_with("Phản hồi không hợp lệ: ")) << body << " " << error;
    }
    // The id is valid here but the body stops early, so a 200 head alone must not count as
    // success.
    script({ { "route", "POST /api/feedback" }, { "status", 200 }, { "json", { { "id", "f_1" } } }, { "cut_after", 3 } });
    auto cut = submit_error();
    EXPECT_TRUE(cut.starts_with("Phản hồi không hợp lệ: ")) << cut;
}

TEST_F(FeedbackSubmitTest, NoServerIsANetworkError)
{
    // Relies on nothing listening on this loopback port, so the connection fails before there is
    // any reply.
    auto outcome = feedback::submit("http://127.0.0.1:1", report());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text().starts_with("Lỗi mạng: ")) << outcome.error().text();
}

}
