#pragma once

// The task-queue records: a task with its log, the whole-queue view, the request a task is built from and the
// REST reorder body; plus the profile-id rule shared with the workflow runs and the repair every stored task
// goes through at start-up. See json/record.h for the reading and writing rules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace zolta {

// Status words of a task. "pending" is never written by the system but is kept when read, and counts as
// waiting just like "queued".
inline constexpr std::string_view QUEUE_STATUS_QUEUED = "queued";
inline constexpr std::string_view QUEUE_STATUS_PENDING = "pending";
inline constexpr std::string_view QUEUE_STATUS_RUNNING = "running";
inline constexpr std::string_view QUEUE_STATUS_STOPPING = "stopping";
inline constexpr std::string_view QUEUE_STATUS_STOPPED = "stopped";
inline constexpr std::string_view QUEUE_STATUS_COMPLETED = "completed";
inline constexpr std::string_view QUEUE_STATUS_ERROR = "error";

// A task's log keeps only its newest entries.
inline constexpr std::size_t QUEUE_TASK_LOG_LIMIT = 120;

inline constexpr std::string_view QUEUE_TASK_RESTORED_DETAIL
    = "Task was restored after app restart and returned to queue.";

// One line of a task's log.
struct QueueTaskLogEntry {
    std::uint64_t timestamp = 0;
    std::string level;
    std::string stage;
    std::string detail;

    static constexpr std::string_view json_name = "QueueTaskLogEntry";
    static constexpr auto json_fields()
    {
        using R = QueueTaskLogEntry;
        return json::fields(json::required("timestamp", &R::timestamp),
            json::required("level", &R::level),
            json::required("stage", &R::stage),
            json::required("detail", &R::detail));
    }
    bool operator==(QueueTaskLogEntry const&) const = default;
};

// One task of the persistent queue. Settings file (array `queue_tasks`), IPC answers and events, REST answers.
struct QueueTaskRecord {
    std::string id;
    std::string workflow_id;
    std::string workflow_name;
    std::string input_text;
    std::string status;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> finished_at;
    std::vector<std::string> profile_ids;
    std::vector<std::string> profile_names;
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_name;
    std::optional<std::string> style_hint;
    std::optional<std::uint64_t> manual_login_timeout_sec;
    std::optional<std::string> save_dir;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;
    std::optional<std::string> detail;
    std::optional<std::string> error;
    // The result of the task's last run, any JSON value; null until a run ends.
    nlohmann::json result;
    std::vector<QueueTaskLogEntry> logs;

    static constexpr std::string_view json_name = "QueueTaskRecord";
    static constexpr auto json_fields()
    {
        using R = QueueTaskRecord;
        return json::fields(json::required("id", &R::id),
            json::required("workflowId", &R::workflow_id),
            json::required("workflowName", &R::workflow_name),
            json::required("inputText", &R::input_text),
            json::required("status", &R::status),
            json::required("createdAt", &R::created_at),
            json::required("updatedAt", &R::updated_at),
            json::optional("startedAt", &R::started_at),
            json::optional("finishedAt", &R::finished_at),
            json::optional("profileIds", &R::profile_ids),
            json::optional("profileNames", &R::profile_names),
            json::optional("profileId", &R::profile_id),
            json::optional("profileName", &R::profile_name),
            json::optional("styleHint", &R::style_hint),
            json::optional("manualLoginTimeoutSec", &R::manual_login_timeout_sec),
            json::optional("saveDir", &R::save_dir),
            json::optional("referenceImagePath", &R::reference_image_path),
            json::optional("referenceTitleImagePath", &R::reference_title_image_path),
            json::optional("referenceSceneImagePath", &R::reference_scene_image_path),
            json::optional("referenceStyleImagePath", &R::reference_style_image_path),
            json::optional("detail", &R::detail),
            json::optional("error", &R::error),
            json::optional("result", &R::result),
            json::optional("logs", &R::logs));
    }
    bool operator==(QueueTaskRecord const&) const = default;
};

// The queue as the web UI and REST clients read it; written only.
struct QueueSnapshot {
    std::vector<QueueTaskRecord> items;
    std::optional<std::string> running_task_id;
    std::vector<std::string> open_browser_profile_ids;

    static constexpr std::string_view json_name = "QueueSnapshot";
    static constexpr auto json_fields()
    {
        using R = QueueSnapshot;
        return json::fields(json::required("items", &R::items),
            json::optional("runningTaskId", &R::running_task_id),
            json::required("openBrowserProfileIds", &R::open_browser_profile_ids));
    }
    bool operator==(QueueSnapshot const&) const = default;
};

// What a client sends to create or edit a task (IPC argument `request`, REST body); read only.
struct SaveQueueTaskRequest {
    std::string workflow_id;
    std::string input_text;
    std::optional<std::string> profile_id;
    std::vector<std::string> profile_ids;
    std::optional<std::string> style_hint;
    std::optional<std::uint64_t> manual_login_timeout_sec;
    std::optional<std::string> save_dir;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;

    static constexpr std::string_view json_name = "SaveQueueTaskRequest";
    static constexpr auto json_fields()
    {
        using R = SaveQueueTaskRequest;
        return json::fields(json::required("workflowId", &R::workflow_id),
            json::required("inputText", &R::input_text),
            json::optional("profileId", &R::profile_id),
            json::optional("profileIds", &R::profile_ids),
            json::optional("styleHint", &R::style_hint),
            json::optional("manualLoginTimeoutSec", &R::manual_login_timeout_sec),
            json::optional("saveDir", &R::save_dir),
            json::optional("referenceImagePath", &R::reference_image_path),
            json::optional("referenceTitleImagePath", &R::reference_title_image_path),
            json::optional("referenceSceneImagePath", &R::reference_scene_image_path),
            json::optional("referenceStyleImagePath", &R::reference_style_image_path));
    }
    bool operator==(SaveQueueTaskRequest const&) const = default;
};

// Body of the REST route that moves a task to the zero-based place `newIndex`.
struct QueueTaskMoveRequest {
    std::uint64_t new_index = 0;

    static constexpr std::string_view json_name = "QueueTaskMoveRequest";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("newIndex", &QueueTaskMoveRequest::new_index));
    }
    bool operator==(QueueTaskMoveRequest const&) const = default;
};

// The list then the single id, each trimmed; empty entries and repeats (exact, after trimming) dropped, order
// kept.
std::vector<std::string> normalize_queue_profile_ids(
    std::vector<std::string> const& profile_ids, std::optional<std::string> const& profile_id);

// The repair of the tasks read from the settings file, before anything else sees them: texts trimmed, the
// status word checked, profile lists normalised, times brought up to the load time, tasks that were running or
// stopping put back into the queue with a "restored" log entry, logs capped. No task is added, removed or
// reordered. `now_millis` is the load time; a negative one (a clock before the epoch) takes no part.
std::vector<QueueTaskRecord> normalize_queue_tasks(std::vector<QueueTaskRecord> tasks, std::int64_t now_millis);
std::vector<QueueTaskRecord> normalize_queue_tasks(std::vector<QueueTaskRecord> tasks);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::QueueTaskLogEntry)
ZOLTA_JSON_DECLARE_RECORD(zolta::QueueTaskRecord)
ZOLTA_JSON_DECLARE_RECORD(zolta::QueueSnapshot)
ZOLTA_JSON_DECLARE_RECORD(zolta::SaveQueueTaskRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::QueueTaskMoveRequest)
