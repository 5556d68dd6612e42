/*
 * Checks how an error body from the runner is read in two ways: as a request to review a flow, and
 * as text to show to the user. One table feeds the same reply to both functions, so the structured
 * result and the message are checked side by side.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "worker/worker_error_reply.h"

using namespace zolta;

namespace {

// Compared in full, with the flow id quoted inside it, so a change of wording in the code has to
// be repeated here.
std::string const REVIEW_TEXT_OF_F1 = "Flow 'f1' chưa được duyệt nên chưa chạy được. Xem bản tóm tắt và bấm duyệt "
                                      "trong hộp thoại vừa mở.";

TEST(WorkerErrorReply, ReadsTheRefusalShapes)
{
    struct Case {
        char const* reply;
        std::optional<FlowReviewRequest> review;
        std::string text;
    };
    // A known code counts only inside "detail" and with its required field as text; otherwise the
    // raw reply follows "Runner error: ". So a message of 7, or a review without flow_id, falls
    // back. The reason is optional: absent or not text, such as 3, it becomes "untrusted". The
    // message shown is the same for all reasons.
    Case const cases[] = {
        { R"({"detail":{"code":"path_not_allowed","message":"Không được đọc /x","folders":["/x"]}})", std::nullopt,
            "Không được đọc /x" },
        { R"({"detail":{"code":"path_not_allowed","folders":"/x"}})", std::nullopt,
            R"(Runner error: {"detail":{"code":"path_not_allowed","folders":"/x"}})" },
        { R"({"detail":{"code":"input_file_missing","message":"Thiếu tệp"}})", std::nullopt, "Thiếu tệp" },
        { R"({"detail":{"code":"input_file_missing","message":7}})", std::nullopt,
            R"(Runner error: {"detail":{"code":"input_file_missing","message":7}})" },
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1"}})", FlowReviewRequest { "f1", "untrusted" },
            REVIEW_TEXT_OF_F1 },
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1","reason":"modified"}})",
            FlowReviewRequest { "f1", "modified" }, REVIEW_TEXT_OF_F1 },
        { R"({"detail":{"code":"flow_review_required","flow_id":"f1","reason":3}})",
            FlowReviewRequest { "f1", "untrusted" }, REVIEW_TEXT_OF_F1 },
        { R"({"detail":{"code":"flow_review_required","reason":"x"}})", std::nullopt,
            R"(Runner error: {"detail":{"code":"flow_review_required","reason":"x"}})" },
        { R"({"code":"flow_review_required","flow_id":"f1"})", std::nullopt,
            R"(Runner error: {"code":"flow_review_required","flow_id":"f1"})" },
        { R"({"detail":"Not Found"})", std::nullopt, R"(Runner error: {"detail":"Not Found"})" },
        { "Internal Server Error", std::nullopt, "Runner error: Internal Server Error" },
        { "", std::nullopt, "Runner error: " },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.reply);
        EXPECT_EQ(review_required_of(test.reply), test.review);
        EXPECT_EQ(humanize_run_error(test.reply), test.text);
    }
}

}
