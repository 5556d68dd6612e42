// The queue tasks of the settings file, as start-up reads and repairs them. Properties: what reads round-trips
// (see record_round_trip.h); the repair leaves only known, waiting-or-finished status words, ids that are not
// blank, logs within their limit, at most one name per profile, times no older than the load time, and
// repairing again changes nothing; the repaired tasks round-trip as well.

#include <algorithm>
#include <array>

#include "core/text.h"
#include "json/record_codec.h"
#include "record_round_trip.h"
#include "state/queue_records.h"

using namespace zolta;

namespace {

using Tasks = std::vector<QueueTaskRecord>;

// A fixed load time, so that repairing twice can be compared.
constexpr std::int64_t LOAD_TIME = 1'700'000'000'000;

constexpr std::array AFTER_REPAIR_STATUSES = { QUEUE_STATUS_QUEUED, QUEUE_STATUS_PENDING, QUEUE_STATUS_STOPPED,
    QUEUE_STATUS_COMPLETED, QUEUE_STATUS_ERROR };

void check_round_trip(Tasks const& tasks)
{
    fuzz::check_round_trip(tasks, [](std::string const& text) { return json::parse_record<Tasks>(text); },
        [](Tasks const& record) { return json::to_json_text(record, json::JsonStyle::Pretty); });
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto tasks = json::parse_record<Tasks>(fuzz::as_text(data, size));
    if (!tasks) {
        FUZZ_CHECK(!tasks.error().empty());
        return 0;
    }
    check_round_trip(*tasks);

    auto const repaired = normalize_queue_tasks(*tasks, LOAD_TIME);
    FUZZ_CHECK(repaired.size() == tasks->size());
    for (auto const& task : repaired) {
        FUZZ_CHECK(std::find(AFTER_REPAIR_STATUSES.begin(), AFTER_REPAIR_STATUSES.end(), task.status)
            != AFTER_REPAIR_STATUSES.end());
        FUZZ_CHECK(!is_blank(task.id));
        FUZZ_CHECK(task.logs.size() <= QUEUE_TASK_LOG_LIMIT);
        FUZZ_CHECK(task.profile_names.size() <= task.profile_ids.size());
        FUZZ_CHECK(task.profile_id == (task.profile_ids.empty() ? std::nullopt : std::optional(task.profile_ids.front())));
        FUZZ_CHECK(task.updated_at >= static_cast<std::uint64_t>(LOAD_TIME));
        FUZZ_CHECK(task.created_at != 0 && task.created_at <= task.updated_at);
    }
    FUZZ_CHECK(normalize_queue_tasks(repaired, LOAD_TIME) == repaired);
    check_round_trip(repaired);
    return 0;
}
