#include "queue/queue_publisher.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "state/worker_state.h"

namespace zolta {

QueuePublisher::QueuePublisher(QueueEventTarget target, SaveFunction save)
    : m_target(std::move(target))
    , m_save(std::move(save))
    , m_thread([this] { serve(); })
{
}

QueuePublisher::~QueuePublisher()
{
    close();
    m_thread.join();
}

void QueuePublisher::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_wake.notify_all();
}

void QueuePublisher::post_save()
{
    post(SaveJob {});
}

void QueuePublisher::post_snapshot()
{
    post(SnapshotJob {});
}

void QueuePublisher::post_task_detail(QueueTaskRecord task)
{
    post(DetailJob { std::move(task) });
}

void QueuePublisher::post_notification(std::optional<std::string> task_id, std::string status, std::string title,
    std::string body)
{
    post(QueueNotificationPayload { .task_id = std::move(task_id), .status = std::move(status),
        .title = std::move(title), .body = std::move(body) });
}

void QueuePublisher::post(Job job)
{
    std::lock_guard lock(m_mutex);
    // A waiting save or snapshot reads the state only when it runs, so it already covers this change.
    if (std::holds_alternative<SaveJob>(job)) {
        if (m_save_waiting)
            return;
        m_save_waiting = true;
    } else if (std::holds_alternative<SnapshotJob>(job)) {
        if (m_snapshot_waiting)
            return;
        m_snapshot_waiting = true;
    }
    m_jobs.push_back(std::move(job));
    m_wake.notify_all();
}

void QueuePublisher::serve()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [&] { return !m_jobs.empty() || m_closed; });
        // NOTE: A closed line is still emptied first: nothing the executor changed may be left unsaved.
        if (m_jobs.empty())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        if (std::holds_alternative<SaveJob>(job))
            m_save_waiting = false;
        else if (std::holds_alternative<SnapshotJob>(job))
            m_snapshot_waiting = false;
        lock.unlock();
        try {
            perform(job);
        } catch (std::exception const& error) {
            // The thread must outlive a job that throws, or the jobs behind it (saves among them) are lost.
            std::fprintf(stderr, "Queue publisher job failed: %s\n", error.what());
        }
        lock.lock();
    }
}

void QueuePublisher::perform(Job const& job)
{
    if (std::holds_alternative<SaveJob>(job)) {
        auto saved = m_save ? m_save() : m_target.state.persist_all();
        if (!saved)
            emit_queue_notification(m_target, std::nullopt, "error", "Queue scheduler error", saved.error());
    } else if (std::holds_alternative<SnapshotJob>(job)) {
        emit_queue_snapshot(m_target);
    } else if (auto const* detail = std::get_if<DetailJob>(&job)) {
        emit_queue_task_detail(m_target, detail->task);
    } else if (auto const* notification = std::get_if<QueueNotificationPayload>(&job)) {
        emit_queue_notification(m_target, notification->task_id, notification->status, notification->title,
            notification->body);
    }
}

}
