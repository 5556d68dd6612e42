#include "net/answer_spool.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/statvfs.h>

#include "core/files.h"

namespace zolta::net::detail {

namespace {

// A text with less than this left to send stays in memory beside the files: a file for it would cost more than the
// memory it frees (the opening and the close of an envelope around a shared document, say).
constexpr std::uint64_t SMALLEST_SPOOLED_TEXT = 64 * 1024;

}

// What the spool's files hold, the room spills have taken for the files they are writing, and the shared texts
// that have a file or are being written to one. Shared with the files themselves, which give their room back when
// the last answer that sends from them lets them go, whenever that is.
struct AnswerSpool::State {
    explicit State(HttpServerOptions::SlowAnswerSpool spool_options)
        : options(std::move(spool_options))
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
    mutable std::mutex mutex;
    // The bytes of the files written, and the room taken for files being written.
    std::uint64_t held { 0 };
    std::uint64_t unwritten { 0 };
    std::map<std::string const*, SharedText> shared;

    // Drops the entries of texts and files that have gone.
    void sweep_locked()
    {
        std::erase_if(shared, [](auto const& entry) {
            return !entry.second.writing && (entry.second.text.expired() || entry.second.file.expired());
        });
    }
};

namespace {

// A spool file and the room it holds in its spool, given back as the file goes.
struct KeptFile {
    KeptFile(std::shared_ptr<AnswerSpool::State> owner, std::shared_ptr<SpoolFile> spool_file)
        : state(std::move(owner))
        , file(std::move(spool_file))
        , bytes(file->size())
    {
        std::lock_guard lock(state->mutex);
        state->held += bytes;
    }

    ~KeptFile()
    {
        // The file is removed before its room counts as free.
        file.reset();
        std::lock_guard lock(state->mutex);
        state->held -= bytes;
    }

    KeptFile(KeptFile const&) = delete;
    KeptFile& operator=(KeptFile const&) = delete;

    std::shared_ptr<AnswerSpool::State> state;
    std::shared_ptr<SpoolFile> file;
    std::uint64_t bytes;
};

// The free space of the file system that holds `folder`, for a process without special rights.
Result<std::uint64_t> free_space(std::filesystem::path const& folder)
{
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0)
        return fail(os_error_text(errno));
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

}

AnswerSpool::AnswerSpool(HttpServerOptions::SlowAnswerSpool options)
    : m_state(std::make_shared<State>(std::move(options)))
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
    if (!on_disk || state.held + state.unwritten + room > state.options.max_bytes)
        return std::nullopt;
    state.unwritten += room;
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
    // What the other spills under way will write counts as written already.
    auto const free = free_space(options.folder);
    if (!free)
        return nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        if (*free < options.keep_free_bytes + m_state->unwritten)
            return nullptr;
    }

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
        auto kept = std::make_shared<KeptFile>(m_state, std::move(*file));
        std::shared_ptr<SpoolFile const> shown(kept, kept->file.get());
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
    std::lock_guard lock(m_state->mutex);
    m_state->unwritten -= std::exchange(m_room, 0);
    // A shared text this spill was to write and did not is free for another answer to write.
    for (auto const& part : m_parts) {
        if (part.write != Write::Whole)
            continue;
        auto found = m_state->shared.find(part.text.get());
        if (found != m_state->shared.end() && found->second.writing && found->second.is_of(part.text))
            m_state->shared.erase(found);
    }
    m_parts.clear();
    m_state.reset();
}

}
