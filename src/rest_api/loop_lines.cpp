#include "rest_api/loop_lines.h"

#include "core/runtime.h"
#include "worker/worker_lines.h"

namespace zolta::rest_api {

RelayLoop waiting_loop(RelayLoop loop, Runtime* runtime)
{
    if (runtime) {
        loop.to_pool = [runtime](std::function<void()> work) {
            runtime->spawn_blocking([work = std::move(work)](std::stop_token) { work(); });
        };
    }
    return loop;
}

LoopLines::LoopLines(RelayLoop loop, LineHandler on_line, RoomDeadline deadline, DocumentMemory const* caller)
    : m_loop(std::move(loop))
    , m_on_line(std::move(on_line))
    , m_reader(WORKER_LINE_MAX_BYTES, RoomWait::Never, caller)
{
    m_reader.set_room_deadline(std::move(deadline));
}

ReadControl LoopLines::on_chunk(std::string_view chunk, AfterPiece const& after)
{
    if (m_ended != ReadControl::Continue)
        return m_ended;
    auto const control
        = m_reader.feed(chunk, [this](std::string_view line) { return m_on_line(line, RoomWait::Never); });
    if (m_reader.suspended() && m_call) {
        m_call->pause();
        read_on_pool(after);
        return ReadControl::Continue;
    }
    if (after)
        after(control);
    return control;
}

void LoopLines::read_on_pool(AfterPiece after)
{
    m_on_pool = true;
    m_loop.to_pool([self = shared_from_this(), after = std::move(after)]() mutable {
        auto const control = self->m_reader.read_suspended(
            [raw = self.get()](std::string_view line) { return raw->m_on_line(line, RoomWait::AsLongAsTheCall); });
        // A loop that has begun to stop drops the way back: the end kept for it goes then, and with it what it
        // holds (which may hold this reading).
        struct Back {
            std::shared_ptr<LoopLines> self;
            bool taken { false };
            ~Back()
            {
                if (self && !taken)
                    self->m_finish = nullptr;
            }
        };
        auto back = std::make_shared<Back>(Back { std::move(self) });
        auto to_loop = back->self->m_loop.to_loop;
        to_loop([back, control, after = std::move(after)] {
            back->taken = true;
            back->self->back_on_loop(control, after);
        });
    });
}

void LoopLines::back_on_loop(ReadControl control, AfterPiece const& after)
{
    m_on_pool = false;
    if (auto finish = std::exchange(m_finish, nullptr))
        return finish();
    m_ended = control;
    // A reading that ended there ends with the next piece, as if it had ended on it; a reply that has no piece
    // left ends by itself. (The call goes on from a turn of the loop of its own: `after` may pause it again.)
    if (control != ReadControl::Stop)
        m_call->resume();
    if (after)
        after(control);
    if (control == ReadControl::Stop)
        m_call->cancel();
}

void LoopLines::on_done(std::function<void()> finish)
{
    if (m_on_pool) {
        m_finish = std::move(finish);
        return;
    }
    finish();
}

}
