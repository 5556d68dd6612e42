#include "net/http_client.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_json.h"
#include "net/http_status.h"
#include "net/url_text.h"

namespace zolta {

namespace {

constexpr long MAX_REDIRECTS = 10;

// How long one wait for socket activity may last before the loop looks at the stop token again. A stop
// request wakes the wait at once, so this only bounds the cost of a lost wake-up.
constexpr int POLL_INTERVAL_MS = 1000;

// How long a transfer whose reader is done may take to end by itself (the last bytes of a chunked body are
// usually already on their way). The reader has already handed on everything it wanted, so the wait costs
// nobody an answer; it is long enough for a local server on a busy machine to end its reply (a reply read to
// its end keeps its connection for the next request), short enough that a server keeping the reply open
// holds the calling thread only briefly.
constexpr std::chrono::milliseconds READER_DONE_GRACE { 500 };
// What a transfer whose reader is done may still send (dropped unread) before it is cut off.
constexpr std::size_t READER_DONE_MAX_DROPPED_BYTES = 64 * 1024;

void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_header_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// At most this many idle connections are kept open by one set of handles.
constexpr long MAX_KEPT_CONNECTIONS = 4;

// An easy handle and the multi handle that drives it. libcurl keeps the connections of finished transfers in
// the multi handle, open for the next transfer to the same server.
class TransferHandles {
public:
    TransferHandles()
        : m_easy(curl_easy_init())
        , m_multi(curl_multi_init())
    {
        if (m_multi)
            curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, MAX_KEPT_CONNECTIONS);
    }
    ~TransferHandles()
    {
        // libcurl's order: the easy handle (never attached between transfers) before its multi handle.
        if (m_easy)
            curl_easy_cleanup(m_easy);
        if (m_multi)
            curl_multi_cleanup(m_multi);
    }
    TransferHandles(TransferHandles const&) = delete;
    TransferHandles& operator=(TransferHandles const&) = delete;

    bool is_ready() const { return m_easy && m_multi; }
    CURL* easy() const { return m_easy; }
    CURLM* multi() const { return m_multi; }

private:
    CURL* m_easy;
    CURLM* m_multi;
};

// Handle sets kept idle between calls: a call takes the one used last (its connections are the warmest) and
// gives it back when done, so that a thread that has never called a server (a new REST connection, a fresh
// stream task) still reuses an open connection to it instead of opening one. libcurl allows a handle to move
// between threads as long as one thread at a time uses it; no connection is ever shared by two calls at once.
class IdleTransferHandles {
public:
    // Beyond this many idle sets, a returned one is closed with its connections.
    static constexpr std::size_t MAX_IDLE = 8;

    std::unique_ptr<TransferHandles> take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                auto handles = std::move(m_idle.back());
                m_idle.pop_back();
                return handles;
            }
        }
        return std::make_unique<TransferHandles>();
    }

    void give_back(std::unique_ptr<TransferHandles> handles)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_idle.size() < MAX_IDLE) {
                m_idle.push_back(std::move(handles));
                return;
            }
        }
        // Closed outside the lock: taking connections down can take a moment.
        handles.reset();
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<TransferHandles>> m_idle;
};

IdleTransferHandles& idle_transfer_handles()
{
    // Never destroyed: a thread may still be giving handles back while the process ends.
    static auto* handles = new IdleTransferHandles;
    return *handles;
}

// The handles of one transfer, taken from the idle sets (or new) and given back when it ends.
class TransferLease {
public:
    TransferLease()
        : m_handles(idle_transfer_handles().take())
    {
    }
    // The easy handle is reset, so that no option of this request (its header list, its buffers, its callbacks'
    // data) reaches the next; the multi handle keeps the connection. Handles that failed to initialise are
    // not kept.
    ~TransferLease()
    {
        if (!m_handles->is_ready())
            return;
        curl_easy_reset(m_handles->easy());
        idle_transfer_handles().give_back(std::move(m_handles));
    }
    TransferLease(TransferLease const&) = delete;
    TransferLease& operator=(TransferLease const&) = delete;

    bool is_ready() const { return m_handles->is_ready(); }
    CURL* easy() const { return m_handles->easy(); }
    CURLM* multi() const { return m_handles->multi(); }

private:
    std::unique_ptr<TransferHandles> m_handles;
};

// The configured easy handle attached to its multi handle for one transfer; declared after everything its
// options point to, so that taking it apart (which can still report into the error buffer) finds them alive.
class SingleTransfer {
public:
    explicit SingleTransfer(TransferLease const& lease)
        : m_easy(lease.easy())
        , m_multi(lease.multi())
        , m_added(curl_multi_add_handle(m_multi, m_easy) == CURLM_OK)
    {
    }
    ~SingleTransfer()
    {
        if (m_added)
            curl_multi_remove_handle(m_multi, m_easy);
    }
    SingleTransfer(SingleTransfer const&) = delete;
    SingleTransfer& operator=(SingleTransfer const&) = delete;

    bool is_ready() const { return m_added; }
    CURLM* multi() const { return m_multi; }

private:
    CURL* m_easy;
    CURLM* m_multi;
    bool m_added;
};

enum class AbortReason {
    None,
    Stopped,
    HandlerStopped,
    // The reader was done and the transfer did not end by itself within READER_DONE_GRACE.
    ReaderDone,
    BodyTooLarge,
    RedirectRefused,
    // No memory was free in time for the body (core/document_memory.h).
    NoMemory,
    // A refusal's body in a streamed call passed max_refusal_body_bytes.
    RefusalTooLarge,
    // The reply's head did not come within answer_timeout.
    NoAnswerInTime,
};

struct TransferState {
    explicit TransferState(HttpRequest const& request_to_send)
        : request(request_to_send)
    {
    }

    HttpRequest const& request;
    HttpChunkHandler const* on_chunk { nullptr };
    CURL* handle { nullptr };
    HttpHeadHandler const* on_head { nullptr };

    std::vector<HttpHeader> headers;
    int head_status { 0 };
    // True once the head of a reply that is the final answer (not 1xx, not a redirect being followed) is in.
    bool answered { false };
    // True once the head handler has seen the final head; trailer lines after the body must not call it again.
    bool head_delivered { false };
    std::optional<bool> deliver_chunks;

    std::string body;
    std::size_t body_bytes { 0 };
    // The room of a body read whole, charged to the process's budget for documents from outside as it grows and
    // given back once the call is done (the caller's own reading of it is charged where it reads it), for the
    // caller of this thread when it holds documents already (it never waits for itself); it waits for room no
    // longer than the call may take, as the caller's scope says.
    DocumentMemory body_memory { DocumentMemory::SameCaller {}, current_document_memory() };
    std::size_t body_charge { 0 };
    std::chrono::steady_clock::time_point deadline { std::chrono::steady_clock::time_point::max() };
    AbortReason abort { AbortReason::None };
    // The reader answered Done: nothing more is handed over, and the transfer has a moment to end by itself.
    bool reader_done { false };
    std::size_t bytes_after_done { 0 };
    // An exception thrown by the chunk handler, carried past libcurl's C frames and rethrown to the caller.
    std::exception_ptr handler_exception;
    // A body the call took from its caller, read from here as it is sent and let go once the answer has come.
    std::optional<std::string> upload;
    std::size_t upload_offset { 0 };
};

// A body the call took goes once it has been sent whole and the answer has come: the peer never needs it again.
void release_sent_upload(TransferState& state)
{
    if (state.answered && state.upload && state.upload_offset == state.upload->size())
        state.upload.reset();
}

std::size_t on_upload_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& state = *static_cast<TransferState*>(user);
    if (!state.upload)
        return CURL_READFUNC_ABORT;
    auto const piece = std::min(size * count, state.upload->size() - state.upload_offset);
    std::copy_n(state.upload->data() + state.upload_offset, piece, data);
    state.upload_offset += piece;
    release_sent_upload(state);
    return piece;
}

// libcurl sends a body again (on a fresh connection, when a kept one turned out closed) only before an answer.
int on_upload_seek(void* user, curl_off_t offset, int origin)
{
    auto& state = *static_cast<TransferState*>(user);
    if (!state.upload || origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > state.upload->size())
        return CURL_SEEKFUNC_CANTSEEK;
    state.upload_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Whether the redirect in `headers` leads to an https address, its Location read against the address of the
// reply that carries it.
bool redirect_leads_to_https(CURL* handle, std::vector<HttpHeader> const& headers)
{
    auto location = std::ranges::find_if(headers, [](HttpHeader const& header) {
        return equals_ignoring_ascii_case(header.name, "location");
    });
    char* current = nullptr;
    if (location == headers.end() || curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current)
        return false;
    CURLU* url = curl_url();
    if (!url)
        return false;
    bool https = false;
    // A URL set over another is read relative to it, as a browser reads a Location.
    if (curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK
        && curl_url_set(url, CURLUPART_URL, location->value.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            https = equals_ignoring_ascii_case(scheme, "https");
            curl_free(scheme);
        }
    }
    curl_url_cleanup(url);
    return https;
}

// The length of the body that a final reply's head announces, where a body follows that head at all.
std::optional<std::uint64_t> announced_body_length(TransferState const& state)
{
    if (state.request.method == HttpMethod::Head || state.head_status == 204 || state.head_status == 304)
        return std::nullopt;
    std::optional<std::uint64_t> announced;
    for (auto const& header : state.headers) {
        // A chunked body says nothing of its length in advance; its bytes are counted as they come.
        if (equals_ignoring_ascii_case(header.name, "transfer-encoding"))
            return std::nullopt;
        if (announced || !equals_ignoring_ascii_case(header.name, "content-length"))
            continue;
        std::uint64_t length = 0;
        auto const& text = header.value;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (error == std::errc() && end == text.data() + text.size())
            announced = length;
    }
    return announced;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& state = *static_cast<TransferState*>(user);
    std::size_t const length = size * count;
    if (state.request.stop.stop_requested()) {
        state.abort = AbortReason::Stopped;
        return 0;
    }
    std::string_view line(data, length);

    if (line.starts_with("HTTP/")) {
        // A new head: an interim reply or a redirect came before it, and only the last head counts.
        state.headers.clear();
        state.answered = false;
        state.head_delivered = false;
        state.head_status = 0;
        state.deliver_chunks.reset();
        state.body.clear();
        state.body_bytes = 0;
        state.body_memory.give_back(state.body_charge);
        state.body_charge = 0;
        std::string().swap(state.body);
        auto const space = line.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            for (std::size_t index = space + 1; index < line.size() && line[index] >= '0' && line[index] <= '9'; ++index)
                status = status * 10 + (line[index] - '0');
            state.head_status = status;
        }
        return length;
    }

    if (trim_header_blanks(line).empty()) {
        bool const interim = state.head_status >= 100 && state.head_status < 200;
        bool const follows = state.request.redirects == Redirects::Follow || state.request.redirects == Redirects::FollowHttps;
        bool const redirect_followed = follows && state.head_status >= 300
            && state.head_status < 400 && std::ranges::any_of(state.headers, [](HttpHeader const& header) {
                   return equals_ignoring_ascii_case(header.name, "location");
               });
        state.answered = !interim && !redirect_followed;
        release_sent_upload(state);
        // Checked here, before libcurl follows: its own protocol limit does not tell a refused redirect apart.
        if (redirect_followed && state.request.redirects == Redirects::FollowHttps
            && !redirect_leads_to_https(state.handle, state.headers)) {
            state.abort = AbortReason::RedirectRefused;
            return 0;
        }
        // A body announced past the cap is refused on the head, which goes with the refusal: the status and the
        // headers still count for the caller (a renewed cookie, an expired session). libcurl's own check of the
        // length ends the call before the head is whole, as if no reply had come.
        if (state.answered && state.request.max_body_bytes) {
            auto const announced = announced_body_length(state);
            if (announced && *announced > *state.request.max_body_bytes) {
                state.abort = AbortReason::BodyTooLarge;
                return 0;
            }
        }
        if (state.answered && state.on_head && !state.head_delivered) {
            state.head_delivered = true;
            try {
                auto const control = (*state.on_head)(state.head_status, state.headers);
                if (control == ReadControl::Stop) {
                    state.abort = AbortReason::HandlerStopped;
                    return 0;
                }
                if (control == ReadControl::Done)
                    state.reader_done = true;
            } catch (...) {
                state.handler_exception = std::current_exception();
                state.abort = AbortReason::HandlerStopped;
                return 0;
            }
        }
        return length;
    }

    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    state.headers.push_back(HttpHeader {
        .name = std::string(trim_header_blanks(line.substr(0, colon))),
        .value = std::string(trim_header_blanks(line.substr(colon + 1))),
    });
    return length;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& state = *static_cast<TransferState*>(user);
    std::size_t const length = size * count;
    if (state.request.stop.stop_requested()) {
        state.abort = AbortReason::Stopped;
        return 0;
    }
    // A reader that is done wants nothing more: what still comes is dropped, and a server that goes on
    // sending is cut off.
    if (state.reader_done) {
        state.bytes_after_done += length;
        if (state.bytes_after_done > READER_DONE_MAX_DROPPED_BYTES) {
            state.abort = AbortReason::ReaderDone;
            return 0;
        }
        return length;
    }
    state.body_bytes += length;
    if (state.request.max_body_bytes && state.body_bytes > *state.request.max_body_bytes) {
        state.abort = AbortReason::BodyTooLarge;
        return 0;
    }
    if (!state.deliver_chunks)
        state.deliver_chunks = state.on_chunk && is_success_status(state.head_status);
    if (!*state.deliver_chunks && state.on_chunk && state.request.max_refusal_body_bytes
        && state.body_bytes > *state.request.max_refusal_body_bytes) {
        state.abort = AbortReason::RefusalTooLarge;
        return 0;
    }
    if (!*state.deliver_chunks) {
        if (length > state.body.capacity() - state.body.size()) {
            auto const room = std::max(state.body.size() + length, 2 * state.body.capacity());
            if (room > state.body_charge) {
                auto const wait = current_document_memory() ? current_room_wait() : RoomWait::AsLongAsTheCall;
                if (!granted(state.body_memory.take_until(room - state.body_charge, wait, state.deadline, state.request.stop))) {
                    state.abort = AbortReason::NoMemory;
                    return 0;
                }
                state.body_charge = room;
            }
            state.body.reserve(room);
        }
        state.body.append(data, length);
        return length;
    }
    try {
        auto const control = (*state.on_chunk)(std::string_view(data, length));
        if (control == ReadControl::Stop) {
            state.abort = AbortReason::HandlerStopped;
            return 0;
        }
        if (control == ReadControl::Done)
            state.reader_done = true;
    } catch (...) {
        state.handler_exception = std::current_exception();
        state.abort = AbortReason::HandlerStopped;
        return 0;
    }
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& state = *static_cast<TransferState*>(user);
    if (state.request.stop.stop_requested()) {
        state.abort = AbortReason::Stopped;
        return 1;
    }
    return 0;
}

// The error of a transfer that is over: what it had read goes with it.
HttpError make_error(HttpErrorKind kind, std::string message, TransferState& state)
{
    HttpError error;
    error.kind = kind;
    error.message = std::move(message);
    if (state.answered) {
        error.status = state.head_status;
        error.headers = std::move(state.headers);
        error.partial_body = std::move(state.body);
    }
    return error;
}

HttpResult<HttpResponse> perform(HttpRequest const& request, HttpChunkHandler const* on_chunk,
    HttpHeadHandler const* on_head = nullptr, std::optional<std::string> taken_body = std::nullopt)
{
    ensure_curl_initialised();
    std::string const shown_url = url_for_messages(request.url);
    TransferState state { request };
    state.upload = std::move(taken_body);
    state.on_chunk = on_chunk;
    state.on_head = on_head;
    if (request.timeout)
        state.deadline = std::chrono::steady_clock::now() + *request.timeout;
    std::optional<std::chrono::steady_clock::time_point> answer_deadline;
    if (request.answer_timeout)
        answer_deadline = std::chrono::steady_clock::now() + *request.answer_timeout;

    auto invalid = [&](std::string_view detail) {
        return std::unexpected(make_error(HttpErrorKind::InvalidRequest,
            fmt::format("invalid request for url ({}): {}", shown_url, detail), state));
    };

    if (request.stop.stop_requested())
        return std::unexpected(make_error(HttpErrorKind::Cancelled,
            fmt::format("request for url ({}) was cancelled", shown_url), state));

    TransferLease lease;
    if (!lease.is_ready())
        return invalid("the HTTP library could not start a transfer");
    CURL* handle = lease.easy();
    state.handle = handle;

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto append_header = [&](std::string const& line) {
        curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
        if (!appended)
            return false;
        (void)header_list.release();
        header_list.reset(appended);
        return true;
    };
    for (auto const& header : request.headers) {
        if (!is_valid_header_name(header.name) || !is_valid_header_text(header.value))
            return invalid(fmt::format("the header {:?} is not a valid header", header.name));
        // "Name;" is libcurl's way to send a header whose value is empty.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!append_header(line))
            return invalid("out of memory");
    }
    // libcurl would otherwise wait for "100 Continue" before sending a large body.
    if (!append_header("Expect:"))
        return invalid("out of memory");

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A request goes out as several writes (head, then body); with Nagle's algorithm each later one would wait
    // for the server's delayed acknowledgement.
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    if (request.redirects != Redirects::Refuse) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
            request.redirects == Redirects::FollowHttps ? "https" : "http,https");
    }
    if (request.timeout)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
    if (request.connect_timeout)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout->count())));

    // A POST always carries its fields, even empty ones: without them libcurl would read the body from stdin.
    static constexpr char EMPTY_BODY[] = "";
    char const* body_data = request.body ? request.body->data() : EMPTY_BODY;
    auto const body_size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    switch (request.method) {
    case HttpMethod::Get:
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        break;
    case HttpMethod::Head:
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        break;
    case HttpMethod::Post:
        if (state.upload) {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.upload->size()));
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_upload_data);
            curl_easy_setopt(handle, CURLOPT_READDATA, &state);
            curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &on_upload_seek);
            curl_easy_setopt(handle, CURLOPT_SEEKDATA, &state);
            break;
        }
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body_data);
        break;
    case HttpMethod::Put:
    case HttpMethod::Patch:
    case HttpMethod::Delete:
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, http_method_name(request.method));
        if (request.body) {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body_data);
        }
        break;
    }

    SingleTransfer transfer(lease);
    if (!transfer.is_ready())
        return invalid("the HTTP library could not start a transfer");

    CURLcode result = CURLE_OK;
    {
        // A stop request wakes the wait below at once, so a server that says nothing cannot hold the caller.
        CURLM* multi = transfer.multi();
        std::stop_callback wake_on_stop(request.stop, [multi] { curl_multi_wakeup(multi); });
        int running = 1;
        std::optional<std::chrono::steady_clock::time_point> done_deadline;
        while (true) {
            CURLMcode multi_result = curl_multi_perform(multi, &running);
            if (multi_result != CURLM_OK)
                return std::unexpected(make_error(HttpErrorKind::Transport,
                    fmt::format("error sending request for url ({}): {}", shown_url, curl_multi_strerror(multi_result)),
                    state));
            if (running == 0 || state.abort != AbortReason::None)
                break;
            if (request.stop.stop_requested()) {
                state.abort = AbortReason::Stopped;
                break;
            }
            if (answer_deadline && !state.answered && std::chrono::steady_clock::now() >= *answer_deadline) {
                state.abort = AbortReason::NoAnswerInTime;
                break;
            }
            int poll_ms = POLL_INTERVAL_MS;
            if (state.reader_done) {
                auto const now = std::chrono::steady_clock::now();
                if (!done_deadline)
                    done_deadline = now + READER_DONE_GRACE;
                if (now >= *done_deadline) {
                    state.abort = AbortReason::ReaderDone;
                    break;
                }
                poll_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*done_deadline - now).count());
            }
            multi_result = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
            if (multi_result != CURLM_OK)
                return std::unexpected(make_error(HttpErrorKind::Transport,
                    fmt::format("error sending request for url ({}): {}", shown_url, curl_multi_strerror(multi_result)),
                    state));
        }
        if (state.abort == AbortReason::None) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
                    result = message->data.result;
            }
        }
    }

    if (state.handler_exception)
        std::rethrow_exception(state.handler_exception);

    switch (state.abort) {
    case AbortReason::None:
    case AbortReason::ReaderDone:
        break;
    case AbortReason::Stopped:
    case AbortReason::HandlerStopped:
        return std::unexpected(make_error(HttpErrorKind::Cancelled,
            fmt::format("request for url ({}) was cancelled", shown_url), state));
    case AbortReason::BodyTooLarge:
        return std::unexpected(make_error(HttpErrorKind::BodyTooLarge,
            fmt::format("response body from url ({}) is larger than {} bytes", shown_url, *request.max_body_bytes),
            state));
    case AbortReason::RedirectRefused:
        return std::unexpected(make_error(HttpErrorKind::Transport,
            fmt::format("error following redirect for url ({}): refused a redirect to an address that is not https",
                shown_url),
            state));
    case AbortReason::RefusalTooLarge:
        return std::unexpected(make_error(HttpErrorKind::BodyTooLarge,
            fmt::format("response body from url ({}) is larger than {} bytes", shown_url, *request.max_refusal_body_bytes),
            state));
    case AbortReason::NoMemory:
        return std::unexpected(make_error(HttpErrorKind::Transport,
            fmt::format("error reading response body for url ({}): {}", shown_url, NO_DOCUMENT_MEMORY), state));
    case AbortReason::NoAnswerInTime:
        return std::unexpected(make_error(HttpErrorKind::Timeout,
            fmt::format("error sending request for url ({}): no answer within {} ms", shown_url,
                request.answer_timeout->count()),
            state));
    }

    if (result != CURLE_OK && !state.reader_done) {
        std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
        switch (result) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return invalid(detail);
        case CURLE_OPERATION_TIMEDOUT:
            return std::unexpected(make_error(HttpErrorKind::Timeout,
                fmt::format("{} for url ({}): {}",
                    state.answered ? "error reading response body" : "error sending request", shown_url, detail),
                state));
        default: {
            auto error = make_error(HttpErrorKind::Transport,
                fmt::format("{} for url ({}): {}",
                    state.answered ? "error reading response body" : "error sending request", shown_url, detail),
                state);
            // libcurl sends nothing before it has a connection; a kept-alive one that turns out dead is
            // replaced by a fresh connection before this is reported.
            error.never_sent = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST;
            return std::unexpected(std::move(error));
        }
        }
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response;
    response.status = static_cast<int>(status);
    response.headers = std::move(state.headers);
    response.body = std::move(state.body);
    return response;
}

}

bool is_valid_header_text(std::string_view text)
{
    for (char character : text) {
        if (character == '\r' || character == '\n' || character == '\0')
            return false;
    }
    return true;
}

bool is_valid_header_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char character : name) {
        auto byte = static_cast<unsigned char>(character);
        if (byte <= 0x20 || byte >= 0x7F || character == ':')
            return false;
    }
    return true;
}

void HttpRequest::set_header(std::string name, std::string value)
{
    std::erase_if(headers, [&](HttpHeader const& header) { return equals_ignoring_ascii_case(header.name, name); });
    headers.push_back(HttpHeader { .name = std::move(name), .value = std::move(value) });
}

void HttpRequest::set_json_body(nlohmann::json const& value)
{
    body = json::dump_json(value);
    set_header("Content-Type", "application/json");
}

bool HttpResponse::is_success() const
{
    return is_success_status(status);
}

std::string HttpResponse::status_text() const
{
    return http_status_text(status);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (auto const& header : headers) {
        if (equals_ignoring_ascii_case(header.name, name))
            return std::string_view(header.value);
    }
    return std::nullopt;
}

HttpResult<HttpResponse> http_send(HttpRequest const& request)
{
    return perform(request, nullptr);
}

HttpResult<HttpResponse> http_send_streaming(HttpRequest const& request, HttpChunkHandler const& on_chunk)
{
    return perform(request, &on_chunk);
}

HttpResult<HttpResponse> http_send_streaming(HttpRequest const& request, HttpHeadHandler const& on_head,
    HttpChunkHandler const& on_chunk)
{
    return perform(request, &on_chunk, &on_head);
}

HttpResult<HttpResponse> http_post_streaming(HttpRequest request, HttpHeadHandler const& on_head,
    HttpChunkHandler const& on_chunk)
{
    if (request.method != HttpMethod::Post || !request.body)
        return perform(request, &on_chunk, &on_head);
    auto body = std::exchange(request.body, std::nullopt);
    return perform(request, &on_chunk, &on_head, std::move(body));
}

char const* http_method_name(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get:
        return "GET";
    case HttpMethod::Post:
        return "POST";
    case HttpMethod::Put:
        return "PUT";
    case HttpMethod::Patch:
        return "PATCH";
    case HttpMethod::Delete:
        return "DELETE";
    case HttpMethod::Head:
        return "HEAD";
    }
    return "GET";
}

}
