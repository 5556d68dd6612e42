// Usage routes.
//
//   GET /runner/usage/summary?since={YYYY-MM-DD}
//                                 {"days": [{"day", "flows": [{"flow_id", "flow_name", "runs", "ok", "failed",
//                                 "cancelled", "total_duration_ms", "errors"}]}]}; 422 {"detail"} when `since`
//                                 is missing or not a date
//
// The stand-in lives for one test, so every listed run that has ended counts on the local calendar day of the
// request: a run that finished counts as ok, one that failed as failed, one that was stopped as cancelled. It
// keeps no timings and no error kinds, so those are always zero and empty. Flows appear in the order their
// first run started; a run without a flow id counts under a null one. The day is left out when it lies before
// `since`, and a day without finished runs is not listed.

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

bool usage_day_text_valid(std::string const& text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (index != 4 && index != 7 && !std::isdigit(static_cast<unsigned char>(text[index])))
            return false;
    }
    return true;
}

std::string usage_local_day()
{
    std::time_t const now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[16] {};
    std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
    return text;
}

struct UsageCounts {
    std::string flow_id;
    unsigned runs { 0 };
    unsigned ok { 0 };
    unsigned failed { 0 };
    unsigned cancelled { 0 };
};

}

void register_usage_routes(httplib::Server& server, StandinState& state)
{
    server.Get("/runner/usage/summary", [&state](httplib::Request const& request, httplib::Response& response) {
        std::string const since = request.has_param("since") ? request.get_param_value("since") : std::string();
        if (!usage_day_text_valid(since)) {
            reply_json(response, 422, { { "detail", "since must be a day as YYYY-MM-DD" } });
            return;
        }
        auto const today = usage_local_day();
        nlohmann::json days = nlohmann::json::array();
        if (today < since) {
            reply_json(response, 200, { { "days", days } });
            return;
        }

        std::vector<UsageCounts> flows;
        for (auto const& run : state.list_runs()) {
            if (run.status == RunStatus::Running)
                continue;
            auto counts = std::find_if(flows.begin(), flows.end(),
                [&](UsageCounts const& known) { return known.flow_id == run.flow_id; });
            if (counts == flows.end())
                counts = flows.insert(flows.end(), UsageCounts { .flow_id = run.flow_id });
            ++counts->runs;
            if (run.status == RunStatus::Done)
                ++counts->ok;
            else if (run.status == RunStatus::Error)
                ++counts->failed;
            else
                ++counts->cancelled;
        }
        if (!flows.empty()) {
            nlohmann::json listed = nlohmann::json::array();
            for (auto const& counts : flows) {
                listed.push_back({
                    { "flow_id", counts.flow_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(counts.flow_id) },
                    { "flow_name", counts.flow_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(counts.flow_id) },
                    { "runs", counts.runs },
                    { "ok", counts.ok },
                    { "failed", counts.failed },
                    { "cancelled", counts.cancelled },
                    { "total_duration_ms", 0 },
                    { "errors", nlohmann::json::array() },
                });
            }
            days.push_back({ { "day", today }, { "flows", std::move(listed) } });
        }
        reply_json(response, 200, { { "days", days } });
    });
}

}
