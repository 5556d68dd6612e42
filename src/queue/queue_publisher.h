#pragma once

// The queue executor's bookkeeping on a thread of its own: saving the settings file and sending the queue's
// events. Saving the whole settings file (with an fsync) and building a snapshot of every task take far longer
// than a run's hand-over to the next task should, so the executor changes the queue in memory, posts the save
// and the events here, and goes on at once.
//
// Jobs run strictly in the order posted, and nothing is announced before the save that holds it has ended: a
// save posted before the events that announce a change lands on disk before anyone hears of it. The line cannot
// grow with the rate of changes alone: a save posted while another save still waits is merged into the waiting
// one (which writes the newest state when it runs). A "queue-state-changed" event rides on the save ahead of it:
// that save takes the snapshot just before it writes, and sends it once the write has ended, so the snapshot
// never shows a change that a later save has still to write (a snapshot read when the event is sent would show
// whatever the executor changed meanwhile). Task details and notifications carry what they were posted with. A
// save that fails is told to the interface as a scheduler error; the change stays in memory, which remains the
// truth.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/result.h"
#include "queue/queue_events.h"
#include "state/queue_records.h"

namespace zolta {

class QueuePublisher {
public:
    using SaveFunction = std::function<Result<void>()>;

    // `save` writes the settings file; without one the publisher calls the state's persist_all.
    explicit QueuePublisher(QueueEventTarget target, SaveFunction save = {});
    // Closes the line and waits until every job posted has run.
    ~QueuePublisher();

    QueuePublisher(QueuePublisher const&) = delete;
    QueuePublisher& operator=(QueuePublisher const&) = delete;

    enum class Announce {
        Nothing,
        // "queue-state-changed" with the queue as this save writes it, once the write has ended.
        Snapshot,
    };

    void post_save(Announce announce = Announce::Nothing);
    void post_task_detail(QueueTaskRecord task);
    void post_notification(std::optional<std::string> task_id, std::string status, std::string title,
        std::string body);

    // Lets the thread end once the line is empty, without waiting for it; the destructor waits. Jobs posted
    // before still run.
    void close();

private:
    struct SaveJob {
        // Whether the save sends the queue's snapshot once it has written.
        bool announce { false };
    };
    struct DetailJob {
        QueueTaskRecord task;
    };
    using Job = std::variant<SaveJob, DetailJob, QueueNotificationPayload>;

    void post(Job job);
    void serve();
    void perform(Job const& job);
    void save_and_announce(SaveJob const& job);

    QueueEventTarget m_target;
    SaveFunction m_save;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    // At most one save waits in the line; these describe it.
    bool m_save_waiting { false };
    bool m_waiting_save_announces { false };
    bool m_closed { false };
    // Declared last so that it starts after, and is joined before, the members it uses.
    std::jthread m_thread;
};

}
