/*
 * Repairs stored queue tasks and instantiates the JSON codecs of the queue records.
 * normalize_queue_tasks takes the list by value, runs repair on each task in place and returns the
 * same list. Inside repair, texts and the status word are cleaned before the status is tested, and
 * the log is cut last. normalize_queue_profile_ids keeps no state and can be called without the
 * rest.
 */
#include "state/queue_records.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/time.h"
#include "json/record_codec.h"
#include "state/sanitize.h"

namespace zolta {

namespace {

// normalized_status compares with these exact lower-case words; a status word missing here is
// turned into "queued" by the repair.
constexpr std::array KNOWN_STATUSES = {
    QUEUE_STATUS_ERROR,
    QUEUE_STATUS_QUEUED,
    QUEUE_STATUS_PENDING,
    QUEUE_STATUS_RUNNING,
    QUEUE_STATUS_STOPPED,
    QUEUE_STATUS_STOPPING,
    QUEUE_STATUS_COMPLETED,
};

// Only a carriage return directly before a line feed goes. A lone one stays, and "a\r\r\nb"
// becomes "a\r\nb", because each character is judged by its neighbour in the original text.
std::string without_carriage_returns_before_line_feeds(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
            continue;
        out.push_back(text[index]);
    }
    return out;
}

// " Running " becomes "running"; a blank or unknown word such as "paused" falls back to "queued".
std::string normalized_status(std::string_view stored)
{
    auto word = ascii_lowercase(trim(stored));
    if (std::find(KNOWN_STATUSES.begin(), KNOWN_STATUSES.end(), word) != KNOWN_STATUSES.end())
        return word;
    return std::string(QUEUE_STATUS_QUEUED);
}

std::vector<std::string> normalized_profile_names(QueueTaskRecord const& task, std::size_t profile_count)
{
    std::vector<std::string> names;
    for (auto const& name : task.profile_names) {
        auto trimmed = trim(name);
        if (!trimmed.empty())
            names.emplace_back(trimmed);
    }
    // The single name stands in only when the list yields none.
    if (names.empty() && task.profile_name) {
        auto trimmed = trim(*task.profile_name);
        if (!trimmed.empty())
            names.emplace_back(trimmed);
    }
    // There may be fewer names than ids but never more: three names for two ids lose the last one.
    if (names.size() > profile_count)
        names.resize(profile_count);
    return names;
}

template<typename T>
std::optional<T> first_of(std::vector<T> const& list)
{
    if (list.empty())
        return std::nullopt;
    return list.front();
}

void repair(QueueTaskRecord& task, std::int64_t now_millis)
{
    // Taking the latest of the times keeps updated_at from moving backwards when the clock was set
    // back: created 100, updated 250 and now 200 give 250.
    std::uint64_t repair_time = std::max(task.created_at, task.updated_at);
    if (now_millis >= 0)
        repair_time = std::max(repair_time, static_cast<std::uint64_t>(now_millis));

    task.workflow_id = std::string(trim(task.workflow_id));
    task.workflow_name = std::string(trim(task.workflow_name));
    task.input_text = without_carriage_returns_before_line_feeds(task.input_text);
    task.status = normalized_status(task.status);

    // The order matters: the ids are built from the old single id, the names are capped by the new
    // id count, and only then are both single values replaced by the first list entries.
    task.profile_ids = normalize_queue_profile_ids(task.profile_ids, task.profile_id);
    task.profile_names = normalized_profile_names(task, task.profile_ids.size());
    task.profile_id = first_of(task.profile_ids);
    task.profile_name = first_of(task.profile_names);

    for (auto* text : { &task.style_hint, &task.save_dir, &task.reference_image_path,
             &task.reference_title_image_path, &task.reference_scene_image_path, &task.reference_style_image_path,
             &task.detail, &task.error })
        *text = helpers::sanitize_optional_text(std::move(*text));

    if (task.created_at == 0)
        task.created_at = repair_time;
    task.updated_at = repair_time;

    // A run does not survive the application, so a task that was running or stopping waits again and will be
    // run from the beginning.
    if (task.status == QUEUE_STATUS_RUNNING || task.status == QUEUE_STATUS_STOPPING) {
        task.status = std::string(QUEUE_STATUS_QUEUED);
        task.started_at.reset();
        task.finished_at.reset();
        task.error.reset();
        task.result = nullptr;
        task.detail = std::string(QUEUE_TASK_RESTORED_DETAIL);
        task.logs.push_back({ repair_time, "info", "restored", std::string(QUEUE_TASK_RESTORED_DETAIL) });
    }

    // Runs after the restored entry was added, so 120 old entries plus that one lose the oldest,
    // not the new one.
    if (task.logs.size() > QUEUE_TASK_LOG_LIMIT)
        task.logs.erase(task.logs.begin(), task.logs.end() - QUEUE_TASK_LOG_LIMIT);

    if (trim(task.id).empty())
        task.id = fmt::format("qt-{}", repair_time);
}

}

std::vector<std::string> normalize_queue_profile_ids(
    std::vector<std::string> const& profile_ids, std::optional<std::string> const& profile_id)
{
    std::vector<std::string> kept;
    auto keep = [&](std::string_view candidate) {
        auto trimmed = trim(candidate);
        if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end())
            return;
        kept.emplace_back(trimmed);
    };
    for (auto const& entry : profile_ids)
        keep(entry);
    // Added last, so it comes first only if the list gave nothing.
    if (profile_id)
        keep(*profile_id);
    return kept;
}

std::vector<QueueTaskRecord> normalize_queue_tasks(std::vector<QueueTaskRecord> tasks, std::int64_t now_millis)
{
    for (auto& task : tasks)
        repair(task, now_millis);
    return tasks;
}

std::vector<QueueTaskRecord> normalize_queue_tasks(std::vector<QueueTaskRecord> tasks)
{
    // The clock is read once, so all tasks share one load time.
    return normalize_queue_tasks(std::move(tasks), zolta::now_millis());
}

}

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::QueueTaskLogEntry)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::QueueTaskRecord)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::QueueSnapshot)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SaveQueueTaskRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::QueueTaskMoveRequest)
