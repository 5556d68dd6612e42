#pragma once

// The stand-in's run history: every flow run it carries out (from the interface, the REST API, the queue or the
// onboarding's sample run) with its recorded events, and the live stream of execution events that the
// interface follows. It lives as long as the process: the stand-in keeps no history on disk.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// Filters of the run list; each only when set.
struct ExecutionQuery {
    std::optional<std::string> flow_id;
    std::optional<std::string> status;
    std::optional<std::string> source;
    std::size_t limit { 50 };
    // The cursor of the next page: rows recorded before the row with this sequence number.
    std::optional<std::uint64_t> before;
};

// One subscriber of the live stream: the events broadcast since it joined, until it leaves.
class ExecutionSubscriber {
public:
    // Waits up to `timeout` for events; answers what arrived (possibly nothing). Answers nothing and returns
    // at once once the subscriber was closed.
    std::vector<nlohmann::json> take(std::chrono::milliseconds timeout);
    void push(nlohmann::json event);
    void close();
    bool closed() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<nlohmann::json> m_pending;
    bool m_closed { false };
};

class ExecutionHistory {
public:
    // `flows_dir` and `bundled_flows_dir` tell whether a run's flow still exists and whether it changed.
    ExecutionHistory(std::filesystem::path flows_dir, std::filesystem::path bundled_flows_dir);

    // Records a run that starts now, from its request body (flow, run_id, source, vars, profile_id), and
    // tells the stream's subscribers ("run_created").
    void begin(std::string const& run_id, nlohmann::json const& run_body);
    // Adds one event the run sent to its client. Screenshots keep their picture for the shots route; the
    // stored event keeps a marker in place of the picture's data.
    void record_event(std::string const& run_id, nlohmann::json const& event);
    // Files the run wrote for the user (shown as the run's output files).
    void record_output_path(std::string const& run_id, std::string const& path);
    // Ends a run with its status ("done", "error" or "cancelled") and tells the subscribers ("run_finished").
    void finish(std::string const& run_id, std::string const& status);

    // The page of rows, newest first, and the cursor of the next page (none on the last page).
    nlohmann::json list(ExecutionQuery const& query) const;
    // The run's row with its events, flow snapshot, inputs and outputs; nothing for an unknown run.
    std::optional<nlohmann::json> detail(std::string const& run_id) const;
    bool remove(std::string const& run_id);
    // Keeps the picture of a screenshot the run took, under its name.
    void record_shot(std::string const& run_id, std::string const& name, std::string bytes);
    // The picture of a screenshot the run took, by its name.
    std::optional<std::string> shot(std::string const& run_id, std::string const& name) const;
    // The last picture the run took, for a cover.
    std::optional<std::string> last_shot(std::string const& run_id) const;
    std::optional<std::string> flow_of(std::string const& run_id) const;

    // The figures of the Overview screen for the last `days` days.
    nlohmann::json overview(int days) const;
    // One record per flow that has run: last run time, runs in the last 30 days, last status.
    nlohmann::json flow_activity() const;

    std::shared_ptr<ExecutionSubscriber> subscribe();
    void unsubscribe(std::shared_ptr<ExecutionSubscriber> const& subscriber);
    // Sends an event to every subscriber of the live stream.
    void broadcast(nlohmann::json const& event);
    // Ends every subscription, so the stream connections close for shutdown.
    void close_all();

private:
    struct Record {
        std::uint64_t sequence { 0 };
        std::string run_id;
        std::optional<std::string> flow_id;
        std::string flow_name;
        std::string source;
        std::string status;
        double created_at { 0 };
        double started_at { 0 };
        std::optional<double> finished_at;
        std::optional<long long> duration_ms;
        std::optional<std::string> error;
        std::optional<std::string> profile_id;
        nlohmann::json events = nlohmann::json::array();
        std::size_t dropped_events { 0 };
        std::size_t nodes_done { 0 };
        nlohmann::json flow_snapshot;
        nlohmann::json vars = nlohmann::json::object();
        nlohmann::json output;
        std::vector<std::string> output_paths;
        // Screenshot name -> picture bytes, in the order they were taken.
        std::vector<std::pair<std::string, std::string>> shots;
        std::chrono::steady_clock::time_point started;
    };

    static nlohmann::json row_of(Record const& record);
    nlohmann::json summary_since(double since) const;
    std::optional<nlohmann::json> current_flow(std::string const& flow_id) const;
    void trim_locked();

    std::filesystem::path m_flows_dir;
    std::filesystem::path m_bundled_flows_dir;
    mutable std::mutex m_mutex;
    std::map<std::string, Record> m_records;
    std::uint64_t m_next_sequence { 1 };
    std::vector<std::shared_ptr<ExecutionSubscriber>> m_subscribers;
};

// The time now in Unix seconds, with fractions.
double unix_seconds_now();

}
