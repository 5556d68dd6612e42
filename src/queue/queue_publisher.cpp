#include "queue/queue_publisher.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "queue/queue_operations.h"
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

void QueuePublisher::post_save(Announce announce)
{
    post(SaveJob { .announce = announce == Announce::Snapshot });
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
    if (auto const* save = std::get_if<SaveJob>(&job)) {
        m_waiting_save_announces = m_waiting_save_announces || save->announce;
        // A waiting save reads the state only when it runs, so it already covers this change.
        if (m_save_waiting)
            return;
        m_save_waiting = true;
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
        if (auto* save = std::get_if<SaveJob>(&job)) {
            save->announce = std::exchange(m_waiting_save_announces, false);
            m_save_waiting = false;
        }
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

void QueuePublisher::save_and_announce(SaveJob const& job)
{
    // NOTE: The snapshot is taken before the save reads the state, so everything it shows is in what the save
    // writes; one taken after the write could show a change whose own save is still waiting in the line.
    std::optional<QueueEventSnapshot> snapshot;
    if (job.announce) {
        if (auto taken = queue_event_snapshot(m_target.state))
            snapshot = std::move(*taken);
    }
    auto saved = m_save ? m_save() : m_target.state.persist_all();
    if (!saved)
        emit_queue_notification(m_target, std::nullopt, "error", "Queue scheduler error", saved.error());
    if (snapshot)
        emit_queue_snapshot(m_target, *snapshot);
}

void QueuePublisher::perform(Job const& job)
{
    if (auto const* save = std::get_if<SaveJob>(&job)) {
        save_and_announce(*save);
    } else if (auto const* detail = std::get_if<DetailJob>(&job)) {
        emit_queue_task_detail(m_target, detail->task);
    } else if (auto const* notification = std::get_if<QueueNotificationPayload>(&job)) {
        emit_queue_notification(m_target, notification->task_id, notification->status, notification->title,
            notification->body);
    }
}

}
