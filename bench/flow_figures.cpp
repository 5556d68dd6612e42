// Figures of one flow read by many clients at once: 20 clients, 10 over REST (GET /api/v1/flows/{id}) and 10
// through the page's bridge (load_flow_file), read the largest flow the application accepts (a file of 64 MiB)
// and then a flow of 8 MiB made of small steps; the resident memory at the peak and once they are done, first
// alone and then with 10 listings of GET /api/v1/flows beside them. The baseline is the application's own
// resident memory just before; each flow is read by a freshly started application. scripts/bench.sh gathers the
// rows.
//
// Usage: bench_flow_figures [--quick | --smoke] [--build-dir DIR]
//   --quick      a shorter wait before the memory is taken again, and a flow of 16 MiB in place of the largest,
//                so that the whole benchmark stays short
//   --smoke      as --quick with a flow of 4 MiB (a sanitized build, which only shows that the program runs)
//   --build-dir  the build tree holding quorvex-app and worker-bin/ (default: the tree of this program)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "flows/flow_file_reads.h"
#include "support/app_session.h"
#include "support/child_program.h"
#include "support/figure_table.h"
#include "support/peak_resident.h"
#include "support/raw_http.h"

using namespace zolta;
using namespace zolta::bench;
using namespace std::chrono_literals;

namespace {

constexpr int READERS_PER_SERVER = 10;
constexpr int LISTINGS = 10;

struct FlowShape {
    std::string id;
    std::string name;
    std::string text;
};

// The largest flow read at all: steps that carry long texts, up to the largest flow file (a quarter of it when
// quick, a sixteenth for a smoke run).
FlowShape largest_flow(BenchArguments const& options)
{
    std::size_t const bytes = options.document_bytes(flows::MAX_FLOW_FILE_BYTES, flows::MAX_FLOW_FILE_BYTES / 4);
    std::string const tail = "]}";
    std::string text = R"({"id":"largest","title":"Largest","nodes":[)";
    for (int index = 0;; ++index) {
        auto const head = fmt::format(R"({}{{"id":"n{}","type":"type","params":{{"text":")", index ? "," : "", index);
        auto const fixed = text.size() + head.size() + 3 + tail.size();
        if (fixed >= bytes)
            break;
        text += head + std::string(std::min<std::size_t>(bytes - fixed, 64 * 1024), 'x') + "\"}}";
    }
    return { "largest", options.quick ? fmt::format("a flow of {} MiB", bytes >> 20) : "the largest flow accepted (64 MiB)",
        text + tail };
}

// Steps of about 470 bytes each, like those of a flow of 100,000 steps in 45 MiB, up to 8 MiB.
FlowShape small_steps_flow()
{
    std::string text = R"({"id":"steps","title":"Steps","nodes":[)";
    for (int index = 0; text.size() < 8 * 1024 * 1024; ++index) {
        text += fmt::format(R"({}{{"id":"step_{:06}","type":"type","label":"Bước {} của flow","params":{{"selector":"#prompt-textarea",)"
                            R"("text":"{}","timeout_ms":5000}},"next":"step_{:06}"}})",
            index ? "," : "", index, index, std::string(300, 'x'), index + 1);
    }
    return { "steps", "a flow of 8 MiB in small steps", text + "]}" };
}

struct Measured {
    double before { 0 };
    double peak { 0 };
    double after { 0 };
    int whole { 0 };
    int listed { 0 };
};

// One client's request on its own connection; true when a whole 200 answer came.
bool answered(std::uint16_t port, std::string const& request)
{
    auto connection = RawConnection::open(port, 300s);
    if (!connection || !connection->send(request))
        return false;
    auto response = connection->read_response();
    return response && response->status == 200 && !response->body.empty();
}

Result<Measured> read_at_once(AppSession& session, std::string const& api_key, FlowShape const& flow, int listings,
    std::chrono::seconds settle)
{
    auto const rest = session.rest_port();
    auto const ui = session.ui_port();
    auto const rest_read = http_request("GET", fmt::format("/api/v1/flows/{}", flow.id), rest, { { "x-api-key", api_key } });
    auto const bridge_read = http_request("POST", "/__bridge/invoke", ui, { { "x-zolta-bridge-token", session.token() } },
        fmt::format(R"({{"cmd":"load_flow_file","args":{{"flowId":"{}"}}}})", flow.id));
    auto const listing = http_request("GET", "/api/v1/flows", rest, { { "x-api-key", api_key } });

    auto const pid = session.program().pid();
    Measured measured;
    measured.before = static_cast<double>(TRY(process_footprint(pid)).resident_kb) / 1024.0;
    std::atomic<int> whole { 0 };
    std::atomic<int> listed { 0 };
    {
        PeakResident peak(pid);
        {
            std::vector<std::jthread> clients;
            for (int index = 0; index < READERS_PER_SERVER; ++index) {
                clients.emplace_back([&] { whole += answered(rest, rest_read) ? 1 : 0; });
                clients.emplace_back([&] { whole += answered(ui, bridge_read) ? 1 : 0; });
            }
            for (int index = 0; index < listings; ++index)
                clients.emplace_back([&] { listed += answered(rest, listing) ? 1 : 0; });
        }
        measured.peak = peak.peak_mb();
    }
    std::this_thread::sleep_for(settle);
    measured.after = static_cast<double>(TRY(process_footprint(pid)).resident_kb) / 1024.0;
    measured.whole = whole;
    measured.listed = listed;
    return measured;
}

void flow_figures(BenchArguments const& options, FlowShape const& flow)
{
    auto const settle = options.quick ? 3s : 15s;
    auto const shape = fmt::format("{} readers of {}", 2 * READERS_PER_SERVER, flow.name);
    auto port = free_loopback_port();
    if (!port)
        return print_unmeasured(shape, port.error());
    auto session = AppSession::start(options.tree, *port);
    if (!session)
        return print_unmeasured(shape, session.error());
    auto info = (*session)->invoke("set_api_enabled", { { "enabled", true } });
    if (!info)
        return print_unmeasured(shape, info.error());
    if (auto health = wait_for_health(*port, 10s); !health)
        return print_unmeasured(shape, health.error());
    auto const api_key = info->value("apiKey", "");
    std::filesystem::create_directories((*session)->data_dir() / "flows");
    std::ofstream((*session)->data_dir() / "flows" / (flow.id + ".json"), std::ios::binary) << flow.text;
    // The application settles after its start before the memory is taken.
    std::this_thread::sleep_for(1s);

    for (int listings : { 0, LISTINGS }) {
        auto const name = listings ? fmt::format("resident memory, {}, {} listings beside them", shape, listings)
                                   : fmt::format("resident memory, {} (10 REST, 10 bridge)", shape);
        auto measured = read_at_once(**session, api_key, flow, listings, settle);
        if (!measured) {
            print_unmeasured(name, measured.error());
            continue;
        }
        if (measured->whole != 2 * READERS_PER_SERVER || measured->listed != listings)
            std::fprintf(stderr, "note: %s: %d of %d readers and %d of %d listings answered whole\n", name.c_str(),
                measured->whole, 2 * READERS_PER_SERVER, measured->listed, listings);
        print_figure({ .name = name + ": at the peak (baseline: just before)",
            .unit = "MB",
            .zolta = measured->peak,
            .baseline = measured->before,
            .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 600 } });
        print_figure({ .name = fmt::format("{}: {} s after (baseline: just before)", name, settle.count()),
            .unit = "MB",
            .zolta = measured->after,
            .baseline = measured->before,
            .target = Target { .measure = Measure::Added, .goal = Goal::Below, .limit = 64 } });
    }
}

}

int main(int argc, char** argv)
{
    auto arguments = read_bench_arguments(argc, argv);
    if (!arguments)
        return 2;
    flow_figures(*arguments, largest_flow(*arguments));
    flow_figures(*arguments, small_steps_flow());
    return 0;
}
