#include "net/answer_spool.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/files.h"

namespace zolta::net::detail {

// The shared texts that have a file or are being written to one. The room of the files, and of those being written,
// is the backlog's: a file gives its room back there when the last answer that sends from it lets it go, whenever
// that is, and never needs the spool's lock for it.
struct AnswerSpool::State {
    State(HttpServerOptions::SlowAnswerSpool spool_options, std::shared_ptr<ReaderBacklog> reader_backlog)
        : options(std::move(spool_options))
        , backlog(std::move(reader_backlog))
    {
    }

    struct SharedText {
        std::weak_ptr<std::string const> text;
        std::weak_ptr<SpoolFile const> file;
        bool writing { false };

        // The entry speaks of `text` still, not of an earlier text that had its address.
        bool is_of(std::shared_ptr<std::string const> const& other) const { return !text.owner_before(other) && !other.owner_before(text); }
    };

    HttpServerOptions::SlowAnswerSpool const options;
    std::shared_ptr<ReaderBacklog> const backlog;
    // NOTE: Taken before the backlog's lock when both are held, never after it.
    mutable std::mutex mutex;
    std::map<std::string const*, SharedText> shared;

    // Drops the entries of texts and files that have gone.
    void sweep_locked()
    {
        std::erase_if(shared, [](auto const& entry) {
            return !entry.second.writing && (entry.second.text.expired() || entry.second.file.expired());
        });
    }
};

AnswerSpool::AnswerSpool(HttpServerOptions::SlowAnswerSpool options, std::shared_ptr<ReaderBacklog> backlog)
    : m_state(std::make_shared<State>(std::move(options), std::move(backlog)))
{
}

std::optional<AnswerSpool::Spill> AnswerSpool::plan(std::vector<UnsentText> texts)
{
    auto& state = *m_state;
    std::lock_guard lock(state.mutex);
    state.sweep_locked();
    std::vector<Spill::Part> parts;
    std::uint64_t room = 0;
    bool on_disk = false;
    for (auto& unsent : texts) {
        auto const left = unsent.text->size() - std::min(unsent.from, unsent.text->size());
        Spill::Part part { .text = std::move(unsent.text), .file = nullptr, .from = unsent.from, .write = Spill::Write::Nothing };
        if (left == 0)
            continue;
        if (left >= SMALLEST_SPOOLED_TEXT) {
            auto const found = state.shared.find(part.text.get());
            if (found != state.shared.end() && found->second.is_of(part.text)) {
                // Another answer is writing it now: this one asks again later rather than writing it twice.
                if (found->second.writing)
                    return std::nullopt;
                part.file = found->second.file.lock();
            }
            // A text that others hold is written whole, for them too; one this answer alone holds, from where it
            // is.
            if (!part.file) {
                part.write = unsent.shared ? Spill::Write::Whole : Spill::Write::Rest;
                room += unsent.shared ? part.text->size() : left;
            }
            on_disk = true;
        }
        parts.push_back(std::move(part));
    }
    if (!on_disk || !state.backlog->take_disk(room))
        return std::nullopt;
    for (auto const& part : parts) {
        if (part.write == Spill::Write::Whole)
            state.shared.insert_or_assign(part.text.get(), State::SharedText { .text = part.text, .file = {}, .writing = true });
    }
    return Spill(m_state, std::move(parts), room);
}

std::shared_ptr<PieceSource> AnswerSpool::write(Spill spill)
{
    auto const& options = m_state->options;
    if (!make_directories(options.folder, FileMode::Private))
        return nullptr;
    if (auto const keeps = m_state->backlog->keeps_floor(options.folder); !keeps || !*keeps)
        return nullptr;

    std::vector<SpooledSource::Part> rest;
    std::vector<std::pair<std::string const*, std::shared_ptr<SpoolFile const>>> written_shared;
    for (auto const& part : spill.m_parts) {
        auto const left = part.text->size() - part.from;
        if (part.write == Spill::Write::Nothing) {
            if (part.file)
                rest.push_back({ .text = nullptr, .file = part.file, .first = part.from, .length = left });
            else
                rest.push_back({ .text = part.text, .file = nullptr, .first = part.from, .length = left });
            continue;
        }
        auto file = SpoolFile::create(options.folder);
        auto const first = part.write == Spill::Write::Whole ? 0 : part.from;
        if (!file || !(*file)->append(std::string_view(*part.text).substr(first)))
            return nullptr;
        // The room taken for the file is the file's from now on.
        spill.m_room -= std::min(spill.m_room, (*file)->size());
        std::shared_ptr<SpoolFile const> shown = m_state->backlog->keep_written(std::move(*file));
        rest.push_back({ .text = nullptr, .file = shown, .first = part.from - first, .length = left });
        if (part.write == Spill::Write::Whole)
            written_shared.emplace_back(part.text.get(), shown);
    }
    {
        std::lock_guard lock(m_state->mutex);
        for (auto const& [text, file] : written_shared) {
            auto found = m_state->shared.find(text);
            if (found != m_state->shared.end()) {
                found->second.file = file;
                found->second.writing = false;
            }
        }
    }
    // The texts written are now only the files' to hold.
    spill.give_back();
    return std::make_shared<SpooledSource>(std::move(rest));
}

AnswerSpool::Spill::Spill(std::shared_ptr<State> state, std::vector<Part> parts, std::uint64_t room)
    : m_state(std::move(state))
    , m_parts(std::move(parts))
    , m_room(room)
{
}

AnswerSpool::Spill::Spill(Spill&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_parts(std::move(other.m_parts))
    , m_room(std::exchange(other.m_room, 0))
{
}

AnswerSpool::Spill& AnswerSpool::Spill::operator=(Spill&& other) noexcept
{
    if (this != &other) {
        give_back();
        m_state = std::move(other.m_state);
        m_parts = std::move(other.m_parts);
        m_room = std::exchange(other.m_room, 0);
    }
    return *this;
}

AnswerSpool::Spill::~Spill()
{
    give_back();
}

void AnswerSpool::Spill::give_back()
{
    if (!m_state)
        return;
    auto const state = std::exchange(m_state, nullptr);
    state->backlog->give_back_disk(std::exchange(m_room, 0));
    // NOTE: What the parts hold goes only once the lock is let go: a file this spill was to send from may have no
    // other holder left, and a file's end gives its room back.
    auto const parts = std::exchange(m_parts, {});
    std::lock_guard lock(state->mutex);
    // A shared text this spill was to write and did not is free for another answer to write.
    for (auto const& part : parts) {
        if (part.write != Write::Whole)
            continue;
        auto found = state->shared.find(part.text.get());
        if (found != state->shared.end() && found->second.writing && found->second.is_of(part.text))
            state->shared.erase(found);
    }
}

}
