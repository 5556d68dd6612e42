// The store's install and update preview against the stand-in worker program rather than the scripted
// in-process worker: the saved file, the warnings' shape and the save route's refusals.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "net/http_client.h"
#include "store/install_manifest.h"
#include "store/store_install.h"
#include "store_fixture.h"
#include "support/standin_worker.h"

namespace {

// Replaces the fixture's scripted worker with a separate program by storing that program's port in
// the state. install_flow and the save helper then reach the same process, and it writes into the
// folder that flow_file reads.
class StoreStandinWorkerTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this check
        // the lines below could use a state that was never created.
        if (HasFatalFailure())
            return;
        StandinWorkerOptions options;
        // The program has to be given the application's own token, or it would not accept the
        // requests that carry it.
        options.token = state->worker_token();
        options.environment["QUORVEX_FLOWS_DIR"] = state->user_flows_dir().string();
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        standin = std::move(*started);
        // Done last, once the program is known to run. From here on, calls that take the port from
        // the state go to it.
        state->worker_port().store(standin->port());
    }

    // One published version whose flow holds a node of a type the worker does not know.
    void publish_with_unknown_node(std::string const& slug)
    {
        // Only "warp" is unknown to the worker. The known node before it shows that the warning
        // names the right node and is not given for both.
        nlohmann::json const flow = { { "id", slug }, { "version", "1.0.0" },
            { "nodes", { { { "id", "n1" }, { "type", "open_page" } }, { { "id", "n2" }, { "type", "warp" } } } } };
        publish(slug, { "1.0.0" },
            { { "versions", { { { "version", "1.0.0" }, { "published_at", "2026-01-01" }, { "flow", flow } } } } });
    }

    // Posts straight to the save route, so a test can send slugs and bodies that install_flow
    // would refuse or never build. An HTTP refusal comes back as a normal response with its
    // status; only a failed exchange is an error.
    zolta::Result<zolta::HttpResponse> save(std::string const& slug, nlohmann::json const& body)
    {
        zolta::HttpRequest request;
        request.method = zolta::HttpMethod::Post;
        request.url = standin->base_url() + "/runner/flows/" + slug;
        request.timeout = EVENT_PATIENCE;
        request.headers.push_back({ "x-quorvex-worker-token", state->worker_token() });
        request.set_json_body(body);
        auto reply = zolta::http_send(request);
        if (!reply)
            return zolta::fail(reply.error().message);
        return std::move(*reply);
    }

    // Owned here and destroyed before the members of the base fixture, so the program's handle
    // goes while the state still exists.
    std::unique_ptr<StandinWorker> standin;
};

TEST_F(StoreStandinWorkerTest, InstallWritesTheFlowAndAnswersTheWorkersWarnings)
{
    publish_with_unknown_node("demo");
    auto installed = zolta::store::install_flow(context, "demo", std::nullopt, false);
    ASSERT_TRUE(installed) << installed.error().display();
    ASSERT_EQ(installed->warnings.size(), 1u);
    EXPECT_EQ(installed->warnings[0].code, "UNKNOWN_NODE_TYPE");
    EXPECT_EQ(installed->warnings[0].message, "Unknown node type: warp");
    EXPECT_EQ(installed->warnings[0].node_id, "n2");

    auto const written = zolta::read_file(flow_file("demo"));
    ASSERT_TRUE(written) << written.error();
    // An unknown node type is a warning and not a refusal, so the node has to be in the saved file
    // unchanged.
    EXPECT_EQ(nlohmann::json::parse(*written)["nodes"][1]["type"], "warp");
    auto manifest = zolta::store::read_manifest(state->store_manifest_path()).value();
    ASSERT_EQ(manifest.count("demo"), 1u);
    // The program chooses the layout of the file, so the hash must be taken from what it wrote.
    EXPECT_EQ(manifest["demo"].source_hash, zolta::sha256_hex(*written));

    // An update replaces the file through the same route.
    auto updated = zolta::store::install_flow(context, "demo", std::nullopt, true);
    ASSERT_TRUE(updated) << updated.error().display();
}

TEST_F(StoreStandinWorkerTest, SaveRouteRefusesWithATextReason)
{
    ASSERT_TRUE(zolta::write_file_in_place(flow_file("kept"), R"({"id":"kept"})"));
    nlohmann::json const flow = { { "id", "x" }, { "nodes", nlohmann::json::array() } };
    struct Case {
        std::string slug;
        nlohmann::json body;
        int status;
    };
    // An existing file gives 409 unless overwrite is true, and leaving the field out counts as
    // false. A bad slug gives 400 even with overwrite set. A flow that is not an object, or an
    // overwrite that is not a boolean, gives 422.
    Case const cases[] = {
        { "kept", { { "flow", flow }, { "overwrite", false } }, 409 },
        { "kept", { { "flow", flow } }, 409 },
        { "-lead", { { "flow", flow }, { "overwrite", false } }, 400 },
        { "a.b", { { "flow", flow }, { "overwrite", true } }, 400 },
        { std::string(65, 'a'), { { "flow", flow }, { "overwrite", true } }, 400 },
        { "fresh", { { "flow", "text" }, { "overwrite", false } }, 422 },
        { "fresh", { { "flow", flow }, { "overwrite", "yes" } }, 422 },
    };
    for (auto const& entry : cases) {
        auto reply = save(entry.slug, entry.body);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, entry.status) << entry.slug << " " << entry.body.dump();
        // A reason is required in each refusal, because the install shows the worker's text to the
        // user.
        EXPECT_FALSE(reply->body.empty()) << entry.slug;
    }
    EXPECT_EQ(zolta::read_file(flow_file("kept")).value_or(""), R"({"id":"kept"})");
    EXPECT_FALSE(std::filesystem::exists(flow_file("fresh")));
    EXPECT_FALSE(std::filesystem::exists(flow_file(std::string(65, 'a'))));

    auto replaced = save("kept", { { "flow", flow }, { "overwrite", true } });
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->status, 200);
    EXPECT_EQ(nlohmann::json::parse(replaced->body), (nlohmann::json { { "warnings", nlohmann::json::array() } }));
    // The flow's own id is "x", yet it is saved under the slug in the address. Parsed values are
    // compared, so the file's layout is free, and a missing file reads as null and fails the
    // comparison without a parse exception.
    EXPECT_EQ(nlohmann::json::parse(zolta::read_file(flow_file("kept")).value_or("null")), flow);
}

}
