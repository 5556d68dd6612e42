/*
 * Keeps flow runs in memory and feeds live events about them to stream subscribers. A run enters
 * through begin, gathers events, output paths and shots under its run id, and is closed by finish;
 * calls that name an unknown run change nothing. One mutex guards the records, the sequence
 * counter and the subscriber list, while every subscriber has its own mutex and queue. Because
 * broadcast takes the history's mutex itself, begin and finish build their event under the lock
 * and send it after releasing it. The reading methods work out pages, details and figures from the
 * records on request.
 */
#include "execution_history.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <set>

#include "core/files.h"

namespace standin {

namespace fs = std::filesystem;

namespace {

// Older finished runs are dropped beyond this many; a run keeps at most this many events.
constexpr std::size_t MAX_KEPT_RECORDS = 1000;
constexpr std::size_t MAX_KEPT_EVENTS = 2000;
// Upper bound of a page in list, whatever limit the query asks for.
constexpr std::size_t MAX_LIST_LIMIT = 500;
constexpr std::size_t MAX_TOP_FLOWS = 5;
// What one step of a flow would have cost a person doing it by hand, for the "time saved" figure.
constexpr long long SAVED_MS_PER_STEP = 4000;
constexpr double SECONDS_PER_DAY = 86400;

// Gives an empty string for a non-object, a missing key and a value that is not a string alike, so
// callers can treat empty as "not given". An id sent as the number 7 therefore counts as absent.
std::string record_text_of(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An unset optional becomes JSON null, so the key stays present in rows and events and readers
// need not test for it.
nlohmann::json optional_json(auto const& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A flow as its steps make it: without the members its information is saved in (title, description, tags and
// cover), which change while the steps stay, for one when a flow's first good run gives it its cover; and
// without the stand-in's script, which a run's snapshot leaves out.
nlohmann::json steps_of(nlohmann::json flow)
{
    // Erasing by key throws on a JSON value that is not an object, so such a flow passes through
    // unchanged. The parameter is a copy, which leaves the caller's document whole.
    if (flow.is_object()) {
        for (char const* key : { "title", "description", "tags", "cover_image", "__standin" })
            flow.erase(key);
    }
    return flow;
}

// Names the calendar day in the process's local time zone, as in "2024-03-09". The zero-padded
// year-month-day form makes text order equal date order, which overview relies on when it uses the
// result as a map key.
std::string local_day(double unix_seconds)
{
    std::time_t const seconds = static_cast<std::time_t>(unix_seconds);
    // localtime_r fills this local struct instead of the buffer shared by the whole process, so
    // concurrent calls do not overwrite one another's result.
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[16] {};
    std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
    return text;
}

enum class OutputKind {
    Image,
    Video,
    File,
};

// Sorts an output file by its last extension, ignoring case: "Clip.MP4" gives ".mp4" and counts as
// Video, while "data.tar.gz" gives ".gz" and counts as File. A path without an extension is a File
// too.
OutputKind output_kind(std::string const& path)
{
    std::string extension = fs::path(path).extension().string();
    // The character is taken as unsigned because tolower is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    std::ranges::transform(extension, extension.begin(), [](unsigned char character) { return std::tolower(character); });
    for (auto image : { ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp" }) {
        if (extension == image)
            return OutputKind::Image;
    }
    for (auto video : { ".mp4", ".mov", ".mkv", ".webm", ".m4v", ".avi" }) {
        if (extension == video)
            return OutputKind::Video;
    }
    return OutputKind::File;
}

std::optional<nlohmann::json> read_flow_document(fs::path const& path)
{
    auto text = zolta::read_file(path);
    if (!text)
        return std::nullopt;
    // The false argument turns off exceptions: malformed text yields a discarded value, which is
    // then reported like an unreadable file.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

}

double unix_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Hands over the whole queue in one batch, in push order. An empty answer means either a timeout
// or a closed subscriber, so the caller has to ask closed() to tell them apart.
std::vector<nlohmann::json> ExecutionSubscriber::take(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping and after every wake-up, so events pushed earlier
    // are taken without waiting and a spurious wake-up does not end the wait.
    m_changed.wait_for(lock, timeout, [&] { return m_closed || !m_pending.empty(); });
    std::vector<nlohmann::json> events;
    // Closing wins over delivery: events still queued at that moment are not handed out.
    if (m_closed)
        return events;
    while (!m_pending.empty()) {
        events.push_back(std::move(m_pending.front()));
        m_pending.pop_front();
    }
    return events;
}

void ExecutionSubscriber::push(nlohmann::json event)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(event));
    }
    // Notifying after the lock is released lets the woken thread take the mutex without first
    // blocking on this one.
    m_changed.notify_all();
}

// The flag is not reset anywhere, so closing is final. It also wakes a thread waiting in take,
// which would otherwise sleep until its timeout ran out.
void ExecutionSubscriber::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool ExecutionSubscriber::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

ExecutionHistory::ExecutionHistory(fs::path flows_dir, fs::path bundled_flows_dir)
    : m_flows_dir(std::move(flows_dir))
    , m_bundled_flows_dir(std::move(bundled_flows_dir))
{
}

// Fills the record before taking the lock, then numbers, stores and announces it. A run id that is
// already present has its old record replaced, with its events and shots, by the new one.
void ExecutionHistory::begin(std::string const& run_id, nlohmann::json const& run_body)
{
    // Subscripting a const JSON object with a missing key is undefined, hence the contains test
    // first. A body without a flow is recorded with an empty object.
    nlohmann::json const flow = run_body.is_object() && run_body.contains("flow") ? run_body["flow"] : nlohmann::json::object();
    Record record;
    record.run_id = run_id;
    if (auto id = record_text_of(flow, "id"); !id.empty())
        record.flow_id = id;
    // The shown name falls back from title to name to the flow's id, and is empty when none of
    // them is given.
    record.flow_name = record_text_of(flow, "title");
    if (record.flow_name.empty())
        record.flow_name = record_text_of(flow, "name");
    if (record.flow_name.empty())
        record.flow_name = record.flow_id.value_or("");
    record.source = record_text_of(run_body, "source");
    if (record.source.empty())
        record.source = "api";
    record.status = "running";
    record.created_at = unix_seconds_now();
    record.started_at = record.created_at;
    if (auto profile = record_text_of(run_body, "profile_id"); !profile.empty())
        record.profile_id = profile;
    // The flow is stored as it was at the start, so detail can later compare it with the file on
    // disk.
    record.flow_snapshot = flow;
    record.flow_snapshot.erase("__standin");
    if (run_body.is_object() && run_body.contains("vars") && run_body["vars"].is_object())
        record.vars = run_body["vars"];
    // The steady clock measures the duration, because the wall clock behind created_at may be
    // adjusted while the run is going.
    record.started = std::chrono::steady_clock::now();

    nlohmann::json created;
    {
        std::lock_guard lock(m_mutex);
        // Numbers are given out under the lock, so they are unique and follow the order in which
        // runs were stored. Sorting, paging and trimming use them rather than created_at, which
        // can repeat or step back.
        record.sequence = m_next_sequence++;
        created = {
            { "type", "run_created" },
            { "run_id", record.run_id },
            { "flow_id", optional_json(record.flow_id) },
            { "flow_name", record.flow_name },
            { "source", record.source },
            { "status", record.status },
            { "created_at", record.created_at },
            { "profile_id", optional_json(record.profile_id) },
        };
        m_records[run_id] = std::move(record);
        // The new record has the status "running", so trimming cannot remove the run that was just
        // added.
        trim_locked();
    }
    // Has to come after the lock's scope: broadcast locks the same non-recursive mutex and would
    // deadlock inside it.
    broadcast(created);
}

// Updates the run's output, step count and error first and stores the event second. Those fields
// therefore stay correct for a long run whose later events are no longer kept.
void ExecutionHistory::record_event(std::string const& run_id, nlohmann::json const& event)
{
    std::lock_guard lock(m_mutex);
    auto found = m_records.find(run_id);
    if (found == m_records.end())
        return;
    Record& record = found->second;
    std::string const type = record_text_of(event, "type");
    // A non-empty type proves that the event is an object, so the member lookups in this chain are
    // valid. A later output or non-empty error replaces an earlier one.
    if (type == "flow_output" && event.contains("output"))
        record.output = event["output"];
    else if (type == "node_done")
        ++record.nodes_done;
    else if (type == "error" || (type == "flow_done" && event.value("success", true) == false)) {
        if (auto error = record_text_of(event, "error"); !error.empty())
            record.error = error;
    }

    // Once 2000 events are stored, newer ones are counted and discarded, so the beginning of a run
    // is what survives. After 2005 events, detail reports events_dropped as 5.
    if (record.events.size() >= MAX_KEPT_EVENTS) {
        ++record.dropped_events;
        return;
    }
    // Works on a copy, since the caller's event must keep its picture. The marker's size is
    // estimated at three bytes for four characters of text, so 4000 characters are noted as 3000
    // bytes.
    nlohmann::json stored = event;
    // The history keeps no pictures inline: the shots route serves them by name.
    if (type == "screenshot" && stored.contains("data") && stored["data"].is_string())
        stored["data"] = { { "omitted", "binary" }, { "bytes", stored["data"].get<std::string>().size() * 3 / 4 } };
    record.events.push_back(std::move(stored));
}

void ExecutionHistory::record_output_path(std::string const& run_id, std::string const& path)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_records.find(run_id); found != m_records.end())
        found->second.output_paths.push_back(path);
}

// Moves a run out of "running" once. A second call, or one for a run removed meanwhile, changes
// nothing and sends no event, so the first reported ending stands.
void ExecutionHistory::finish(std::string const& run_id, std::string const& status)
{
    nlohmann::json finished;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_records.find(run_id);
        if (found == m_records.end() || found->second.status != "running")
            return;
        Record& record = found->second;
        record.status = status;
        record.finished_at = unix_seconds_now();
        record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - record.started).count();
        // An error recorded earlier is kept; the default text fills in only when there is none.
        if (status == "cancelled" && !record.error)
            record.error = "Stopped by user";
        finished = {
            { "type", "run_finished" },
            { "run_id", record.run_id },
            { "flow_id", optional_json(record.flow_id) },
            { "flow_name", record.flow_name },
            { "status", record.status },
            { "finished_at", *record.finished_at },
            { "duration_ms", *record.duration_ms },
            { "error", optional_json(record.error) },
        };
    }
    broadcast(finished);
}

// Builds the short form shared by list and detail. It takes no lock, so the caller must hold the
// mutex or pass its own copy of the record.
nlohmann::json ExecutionHistory::row_of(Record const& record)
{
    return {
        { "run_id", record.run_id },
        { "flow_id", optional_json(record.flow_id) },
        { "flow_name", record.flow_name },
        { "source", record.source },
        { "status", record.status },
        { "created_at", record.created_at },
        { "started_at", record.started_at },
        { "finished_at", optional_json(record.finished_at) },
        { "duration_ms", optional_json(record.duration_ms) },
        { "error", optional_json(record.error) },
        { "profile_id", optional_json(record.profile_id) },
    };
}

// Filters first, then sorts, then cuts out a page. With sequences 5 to 1 and limit 2, the first
// page holds 5 and 4 with cursor 4, the next holds 3 and 2 with cursor 2, and the last holds 1
// without a cursor.
nlohmann::json ExecutionHistory::list(ExecutionQuery const& query) const
{
    std::lock_guard lock(m_mutex);
    // These pointers lead into m_records and stay valid because the lock is held until the page is
    // built.
    std::vector<Record const*> matching;
    for (auto const& [run_id, record] : m_records) {
        // Comparing the optionals directly means a run without a flow id does not match a filter
        // that is set.
        if (query.flow_id && record.flow_id != query.flow_id)
            continue;
        if (query.status && record.status != *query.status)
            continue;
        if (query.source && record.source != *query.source)
            continue;
        matching.push_back(&record);
    }
    // The map is ordered by run id, which says nothing about age, so newest first needs this sort.
    std::ranges::sort(matching, [](Record const* left, Record const* right) { return left->sequence > right->sequence; });

    // A limit of 0 becomes 1, which also guarantees that a row exists when the cursor is read from
    // rows.back(); 9000 becomes 500.
    std::size_t const limit = std::clamp<std::size_t>(query.limit, 1, MAX_LIST_LIMIT);
    nlohmann::json rows = nlohmann::json::array();
    std::optional<std::uint64_t> next_before;
    for (auto const* record : matching) {
        if (query.before && record->sequence >= *query.before)
            continue;
        // Reached only when a further matching row exists beyond a full page, so a page that ends
        // exactly on the last row gets no cursor.
        if (rows.size() == limit) {
            next_before = rows.back()["__sequence"].get<std::uint64_t>();
            break;
        }
        auto row = row_of(*record);
        row["__sequence"] = record->sequence;
        rows.push_back(std::move(row));
    }
    for (auto& row : rows)
        row.erase("__sequence");
    // The total counts the rows that pass the filters, before cursor and limit are applied, so it
    // does not shrink from page to page.
    nlohmann::json page = { { "executions", std::move(rows) }, { "total", matching.size() } };
    // The last page has no cursor at all.
    if (next_before)
        page["next_before"] = *next_before;
    return page;
}

// The flows folder comes before the bundled one, so a flow present in both is read from the first.
// A missing or malformed file there falls through to the next folder.
std::optional<nlohmann::json> ExecutionHistory::current_flow(std::string const& flow_id) const
{
    for (auto const& folder : { m_flows_dir, m_bundled_flows_dir }) {
        if (folder.empty())
            continue;
        if (auto flow = read_flow_document(folder / (flow_id + ".json")))
            return flow;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> ExecutionHistory::detail(std::string const& run_id) const
{
    // The record is copied so that the flow file can be read and compared without holding up
    // threads that are recording events.
    Record copy;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_records.find(run_id);
        if (found == m_records.end())
            return std::nullopt;
        copy = found->second;
    }
    nlohmann::json detail = row_of(copy);
    bool exists = false;
    bool changed = false;
    // For a run without a flow id, or one whose flow can no longer be read, flow_exists and
    // flow_changed are both false; "changed" is claimed only after a real comparison.
    if (copy.flow_id) {
        if (auto current = current_flow(*copy.flow_id)) {
            exists = true;
            changed = steps_of(*current) != steps_of(copy.flow_snapshot);
        }
    }
    detail["events"] = copy.events;
    if (copy.dropped_events > 0)
        detail["events_dropped"] = copy.dropped_events;
    detail["flow_snapshot"] = copy.flow_snapshot;
    detail["flow_changed"] = changed;
    detail["flow_exists"] = exists;
    detail["vars_json"] = copy.vars;
    detail["vars_complete"] = true;
    detail["output_paths"] = copy.output_paths;
    detail["output_json"] = copy.output;
    return detail;
}

bool ExecutionHistory::remove(std::string const& run_id)
{
    std::lock_guard lock(m_mutex);
    return m_records.erase(run_id) > 0;
}

std::optional<std::string> ExecutionHistory::shot(std::string const& run_id, std::string const& name) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_records.find(run_id);
    if (found == m_records.end())
        return std::nullopt;
    // Names are not required to be unique here: if two shots share one, the first taken is
    // returned.
    for (auto const& [shot_name, bytes] : found->second.shots) {
        if (shot_name == name)
            return bytes;
    }
    return std::nullopt;
}

std::optional<std::string> ExecutionHistory::last_shot(std::string const& run_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_records.find(run_id);
    if (found == m_records.end() || found->second.shots.empty())
        return std::nullopt;
    // Shots are appended as they are recorded, so the last element is the newest.
    return found->second.shots.back().second;
}

void ExecutionHistory::record_shot(std::string const& run_id, std::string const& name, std::string bytes)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_records.find(run_id); found != m_records.end())
        found->second.shots.emplace_back(name, std::move(bytes));
}

// Gives nothing both for an unknown run and for a known run that had no flow id.
std::optional<std::string> ExecutionHistory::flow_of(std::string const& run_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_records.find(run_id);
    if (found == m_records.end())
        return std::nullopt;
    return found->second.flow_id;
}

// Takes no lock of its own: overview calls it while holding the mutex, and locking again would
// deadlock. A cancelled run adds to the total but to none of the three status counts, so those
// need not sum to it.
nlohmann::json ExecutionHistory::summary_since(double since) const
{
    long long saved_ms = 0;
    unsigned total = 0, completed = 0, errors = 0, running = 0, images = 0, videos = 0, files = 0;
    std::set<std::string> flows;
    for (auto const& [run_id, record] : m_records) {
        if (record.created_at < since)
            continue;
        ++total;
        if (record.status == "done") {
            ++completed;
            // Only runs that ended as "done" save time: one with 3 finished steps adds 3 * 4000 =
            // 12000 ms.
            saved_ms += static_cast<long long>(record.nodes_done) * SAVED_MS_PER_STEP;
        } else if (record.status == "error" || record.status == "interrupted") {
            ++errors;
        } else if (record.status == "running") {
            ++running;
        }
        if (record.flow_id)
            flows.insert(*record.flow_id);
        // Output files are counted whatever the run's status, so a failed run's files appear in
        // the figures as well.
        for (auto const& path : record.output_paths) {
            switch (output_kind(path)) {
            case OutputKind::Image:
                ++images;
                break;
            case OutputKind::Video:
                ++videos;
                break;
            case OutputKind::File:
                ++files;
                break;
            }
        }
    }
    return {
        { "saved_ms", saved_ms },
        { "total", total },
        { "completed", completed },
        { "errors", errors },
        { "running", running },
        { "flows_used", flows.size() },
        { "images", images },
        { "videos", videos },
        { "files", files },
    };
}

nlohmann::json ExecutionHistory::overview(int days) const
{
    // The time is read once so that the week, month and daily windows all end at the same moment.
    double const now = unix_seconds_now();
    std::lock_guard lock(m_mutex);
    nlohmann::json result = {
        { "week", summary_since(now - 7 * SECONDS_PER_DAY) },
        { "month", summary_since(now - 30 * SECONDS_PER_DAY) },
        { "all", summary_since(0) },
    };

    // The window is a span of 24-hour periods, not of calendar days: days = 1 reaches back 24
    // hours and can touch two local dates, giving two entries. Values below 1 are treated as 1.
    double const daily_since = now - std::max(days, 1) * SECONDS_PER_DAY;
    // The three counters are total, done and failed, in that order, and start at zero when a day
    // is first seen.
    std::map<std::string, std::array<unsigned, 3>> per_day;
    struct FlowCount {
        std::string flow_name;
        unsigned runs { 0 };
        long long saved_ms { 0 };
    };
    std::map<std::string, FlowCount> per_flow;
    for (auto const& [run_id, record] : m_records) {
        if (record.created_at >= daily_since) {
            auto& counts = per_day[local_day(record.created_at)];
            ++counts[0];
            if (record.status == "done")
                ++counts[1];
            else if (record.status == "error" || record.status == "interrupted")
                ++counts[2];
        }
        // The ranking of flows uses a fixed 30-day window, independent of the days argument.
        if (record.created_at >= now - 30 * SECONDS_PER_DAY && record.flow_id) {
            auto& flow = per_flow[*record.flow_id];
            flow.flow_name = record.flow_name;
            ++flow.runs;
            if (record.status == "done")
                flow.saved_ms += static_cast<long long>(record.nodes_done) * SAVED_MS_PER_STEP;
        }
    }
    // Days come out oldest first from the map's key order. A day without runs has no entry, so a
    // reader that needs a continuous series must fill the gaps.
    nlohmann::json daily = nlohmann::json::array();
    for (auto const& [day, counts] : per_day)
        daily.push_back({ { "day", day }, { "total", counts[0] }, { "ok", counts[1] }, { "err", counts[2] } });
    result["daily"] = std::move(daily);

    std::vector<std::pair<std::string, FlowCount>> ranked(per_flow.begin(), per_flow.end());
    // The stable sort leaves flows with equal run counts in flow id order, so the top five do not
    // swap places between calls.
    std::ranges::stable_sort(ranked, [](auto const& left, auto const& right) { return left.second.runs > right.second.runs; });
    nlohmann::json top = nlohmann::json::array();
    for (auto const& [flow_id, count] : ranked) {
        if (top.size() == MAX_TOP_FLOWS)
            break;
        top.push_back({ { "flow_id", flow_id }, { "flow_name", count.flow_name }, { "runs", count.runs }, { "saved_ms", count.saved_ms } });
    }
    result["top_flows"] = std::move(top);
    return result;
}

// Scans the records once, folding them by flow id and skipping runs without one. A flow whose kept
// runs are all older than 30 days is still listed, with runs at 0.
nlohmann::json ExecutionHistory::flow_activity() const
{
    double const month_ago = unix_seconds_now() - 30 * SECONDS_PER_DAY;
    std::lock_guard lock(m_mutex);
    struct Activity {
        double last_run_at { 0 };
        std::uint64_t last_sequence { 0 };
        unsigned runs { 0 };
        std::string last_status;
    };
    std::map<std::string, Activity> per_flow;
    for (auto const& [run_id, record] : m_records) {
        if (!record.flow_id)
            continue;
        auto& activity = per_flow[*record.flow_id];
        if (record.created_at >= month_ago)
            ++activity.runs;
        // Sequence numbers start at 1, so a flow's first record always beats the initial 0 and
        // later ones win only when newer.
        if (record.sequence > activity.last_sequence) {
            activity.last_sequence = record.sequence;
            activity.last_run_at = record.created_at;
            activity.last_status = record.status;
        }
    }
    nlohmann::json flows = nlohmann::json::array();
    for (auto const& [flow_id, activity] : per_flow) {
        flows.push_back({ { "flow_id", flow_id }, { "last_run_at", activity.last_run_at }, { "runs", activity.runs },
            { "last_status", activity.last_status } });
    }
    return { { "flows", std::move(flows) } };
}

// The history and the caller share ownership. Events broadcast before this call are not replayed
// to the new subscriber.
std::shared_ptr<ExecutionSubscriber> ExecutionHistory::subscribe()
{
    auto subscriber = std::make_shared<ExecutionSubscriber>();
    std::lock_guard lock(m_mutex);
    m_subscribers.push_back(subscriber);
    return subscriber;
}

void ExecutionHistory::unsubscribe(std::shared_ptr<ExecutionSubscriber> const& subscriber)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_subscribers, subscriber);
}

void ExecutionHistory::broadcast(nlohmann::json const& event)
{
    // Copying the list keeps the history's lock short and keeps the subscribers alive through the
    // loop, even if one unsubscribes meanwhile. Such a subscriber may still receive this event.
    std::vector<std::shared_ptr<ExecutionSubscriber>> subscribers;
    {
        std::lock_guard lock(m_mutex);
        subscribers = m_subscribers;
    }
    for (auto const& subscriber : subscribers)
        subscriber->push(event);
}

void ExecutionHistory::close_all()
{
    std::vector<std::shared_ptr<ExecutionSubscriber>> subscribers;
    {
        std::lock_guard lock(m_mutex);
        subscribers = std::move(m_subscribers);
        // A moved-from vector has an unspecified content, so clearing it makes the list reliably
        // empty.
        m_subscribers.clear();
    }
    for (auto const& subscriber : subscribers)
        subscriber->close();
}

// The caller must hold the mutex. Removes the finished run with the lowest sequence until the
// limit is met: with 1001 records where run 1 is still running and run 2 is done, run 2 goes.
void ExecutionHistory::trim_locked()
{
    while (m_records.size() > MAX_KEPT_RECORDS) {
        auto oldest = m_records.end();
        for (auto entry = m_records.begin(); entry != m_records.end(); ++entry) {
            if (entry->second.status == "running")
                continue;
            if (oldest == m_records.end() || entry->second.sequence < oldest->second.sequence)
                oldest = entry;
        }
        // With nothing but running records left, the history is allowed to exceed its limit. Going
        // on would erase the end iterator, which is undefined.
        if (oldest == m_records.end())
            return;
        m_records.erase(oldest);
    }
}

}
