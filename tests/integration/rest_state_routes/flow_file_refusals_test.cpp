#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "flows/flow_trust.h"
#include "flows/flow_trust_records.h"
#include "rest_state_fixture.h"
#include "support/passing_failures.h"
#include "support/trust_folder.h"

using namespace zolta;
using Json = nlohmann::json;

// The flow routes when a "no, for now" meets them (the exit, the documents' memory taken) and when a client's
// document is too large for the application: the client is told which, and no file is written on a guess.

namespace {

class FlowFileRefusalsTest : public RestStateFixture {
protected:
    void TearDown() override
    {
        flow_trust::TRUST_LOCK.repair_for_testing();
        RestStateFixture::TearDown();
    }

    std::filesystem::path user_file(std::string const& id) const { return state->user_flows_dir() / (id + ".json"); }

    // A flow past the share of a document that is always granted: reading it needs room in the documents' memory.
    void write_large_flow(std::string const& id)
    {
        write_user_flow(id, { { "id", id }, { "title", "L" }, { "notes", std::string(3 * 1024 * 1024, 'x') } });
    }
};

}

TEST_F(FlowFileRefusalsTest, ASaveOnceTheExitHasBegunWritesNothingAndSaysTheApplicationIsStopping)
{
    // Five untrusted and five approved flows, as agents left them.
    auto const trust_path = state->flow_trust_path();
    write_text(trust_path, trust_file_text(trust_file_with_entries(10)));
    auto const before = read_text(trust_path);

    HttpResponse saved;
    {
        ExitBegun exit;
        saved = send_json(HttpMethod::Post, "/api/v1/flows", { { "id", "late" }, { "title", "Late" } });
    }
    EXPECT_EQ(saved.status, 503) << saved.body;
    EXPECT_NE(error_of(saved).find(APPLICATION_STOPPING), std::string::npos) << saved.body;
    EXPECT_EQ(read_text(trust_path), before) << "the trust file lost its entries";
    EXPECT_FALSE(std::filesystem::exists(user_file("late")));

    // Saved after all, it is marked beside the entries kept.
    EXPECT_EQ(send_json(HttpMethod::Post, "/api/v1/flows", { { "id", "late" } }).status, 200);
    auto trust = parse_trust_file(read_text(trust_path));
    ASSERT_TRUE(trust) << trust.error();
    EXPECT_EQ(trust->flows.size(), 11u);
    EXPECT_EQ(trust->flows.at("late").state, flow_trust::STATE_UNTRUSTED);
}

TEST_F(FlowFileRefusalsTest, AReadThatFindsNoMemoryAnswers503OnEveryFlowRoute)
{
    write_user_flow("small", { { "id", "small" } });
    write_large_flow("large");
    // A flow that needs review, and a trust file that needs room to be read.
    auto trust = trust_file_with_entries(14'010);
    trust.flows.emplace("small",
        TrustEntry { .state = "untrusted", .source = "rest", .hash = "h", .approved_at = std::nullopt, .first_run_done = false });
    write_text(state->flow_trust_path(), trust_file_text(trust));
    auto const trust_before = read_text(state->flow_trust_path());

    struct Case {
        char const* route;
        HttpMethod method;
        std::string path;
    };
    Case const cases[] = {
        { "the listing", HttpMethod::Get, "/api/v1/flows" },
        { "a flow's read", HttpMethod::Get, "/api/v1/flows/large" },
        { "a copy of a flow that needs review", HttpMethod::Post, "/api/v1/flows/small/duplicate" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.route);
        HttpResponse reply;
        {
            HeldBudget budget;
            reply = send_empty(test.method, test.path);
        }
        EXPECT_EQ(reply.status, 503) << reply.body.substr(0, 300);
        EXPECT_NE(error_of(reply).find(NO_DOCUMENT_MEMORY), std::string::npos) << reply.body.substr(0, 300);
    }
    EXPECT_FALSE(std::filesystem::exists(user_file("small-copy"))) << "a copy was made without its mark";
    EXPECT_EQ(read_text(state->flow_trust_path()), trust_before);
}

TEST_F(FlowFileRefusalsTest, AFlowTooLargeToWriteIsTheClientsDocumentToChange)
{
    // Deeply nested, so that a body of well under a megabyte is more than 64 MiB once written out indented.
    Json innermost = Json::array();
    for (int index = 0; index < 340'000; ++index)
        innermost.push_back(1);
    Json nested = std::move(innermost);
    for (int depth = 0; depth < 100; ++depth)
        nested = Json::array({ std::move(nested) });
    auto const reply = send_json(HttpMethod::Post, "/api/v1/flows", { { "id", "huge" }, { "steps", std::move(nested) } });
    EXPECT_EQ(reply.status, 413) << reply.body;
    EXPECT_NE(error_of(reply).find("larger than 64 MiB once written"), std::string::npos) << reply.body;
    EXPECT_FALSE(std::filesystem::exists(user_file("huge")));
}
