/*
 * Turns a crash of the process into a JSON file on disk and later posts such files to the server
 * named by the DSN. init() builds the client and then installs the handlers; a fatal signal writes
 * its report with plain write(2) calls from a text rendered beforehand, while exceptions and
 * panics go through fatal_report() and capture(). ENABLED and a per-run count decide whether a
 * report is kept. g_mutex guards the client and the user, and the signal handler works without it.
 * send_pending() reads, posts and deletes the files, and turning reporting off deletes them
 * unsent.
 */
#include "account/crash_report.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "account/account_profile_service.h"
#include "account/session_cookie.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/state_file.h"
#include "core/text.h"
#include "core/time.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "net/head_first_reply.h"
#include "net/http_client.h"
#include "platform/app_context.h"
#include "shell/app_handle.h"
#include "state/account_api_base_url.h"
#include "state/dev_secrets_dir.h"
#include "state/worker_state.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::crash_report::ConfigResponse)

namespace zolta::crash_report {

namespace {

constexpr std::chrono::milliseconds CONFIG_TIME_LIMIT { 10'000 };
constexpr std::chrono::milliseconds SEND_TIME_LIMIT { 10'000 };

struct FatalSignal {
    int number;
    char const* name;
};

constexpr FatalSignal FATAL_SIGNALS[] = {
    { SIGSEGV, "SIGSEGV" },
    { SIGBUS, "SIGBUS" },
    { SIGFPE, "SIGFPE" },
    { SIGILL, "SIGILL" },
    { SIGABRT, "SIGABRT" },
};

// The process-wide client. Its options are written once, before the handlers that read them are installed.
struct Client {
    ClientOptions options;
    // The file a fatal signal writes, named in advance because a handler cannot build names.
    std::string signal_report_path;
};

// The signal handler must not take this lock: the thread it interrupted may hold it, and the
// process would hang instead of ending.
std::mutex g_mutex;
// Assigned once, in init(), before the handlers are installed; that order lets the handler read it
// without the lock.
std::unique_ptr<Client> g_client;
nlohmann::json g_user = nullptr;
// Set by the first fatal error of the process, so that the abort that follows a captured exception is not
// captured a second time.
std::atomic<bool> g_crashing { false };

// The beginning of a fatal-signal report, rendered whenever the user changes: everything but the time and the
// signal. Handlers read it through this pointer; replaced texts are kept until the process ends, so a handler
// never reads freed memory.
std::atomic<std::string const*> g_signal_prefix { nullptr };
// Holds the current prefix as well as the replaced ones, and grows by one text at each change of
// user.
std::vector<std::unique_ptr<std::string const>> g_retired_prefixes;

// Reads g_user without locking, so the caller must hold g_mutex. The mutex is not recursive, so
// locking here would deadlock. Without a user the member is left out rather than written as null.
nlohmann::json report_base()
{
    nlohmann::json report = nlohmann::json::object();
    report["level"] = "fatal";
    report["platform"] = "native";
    report["release"] = release_name();
    report["environment"] = std::string(ENVIRONMENT);
    if (!g_user.is_null())
        report["user"] = g_user;
    return report;
}

// Called with g_mutex held.
void render_signal_prefix()
{
    // The base object always has members, so after its last brace is cut a comma can follow. The
    // text then ends in "timestamp": and waits for the handler to write the number.
    auto text = json::dump_json(report_base());
    text.pop_back(); // the closing brace; the handler writes the rest
    text += ",\"timestamp\":";
    auto rendered = std::make_unique<std::string const>(std::move(text));
    // The release store pairs with the acquire load in write_signal_report(), so a handler that
    // sees the pointer also sees the finished text. Moving the unique_ptr into the list afterwards
    // does not move the string, so the pointer stays valid.
    g_signal_prefix.store(rendered.get(), std::memory_order_release);
    g_retired_prefixes.push_back(std::move(rendered));
}

// Async-signal-safe helpers: no allocation, no locks, only write(2).
void write_all(int file, char const* text, std::size_t size)
{
    // A short write goes on from where it stopped. An error gives up and leaves a cut-off file,
    // which send_pending() removes when it fails to parse.
    while (size > 0) {
        ssize_t written = ::write(file, text, size);
        if (written <= 0)
            return;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_text(int file, char const* text)
{
    write_all(file, text, std::strlen(text));
}

void write_number(int file, long long value)
{
    char digits[24];
    std::size_t count = 0;
    bool negative = value < 0;
    // Negated as unsigned, because the lowest long long has no positive counterpart and negating
    // it directly would overflow.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        // Digits are filled in from the end of the array: for 139 the 9 goes to index 23, the 3 to
        // 22 and the 1 to 21, so the text starts at 24 - 3 = 21. The do loop makes 0 come out as
        // one digit, and 24 places hold the 20 digits of the largest value.
        digits[sizeof(digits) - 1 - count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0 && count < sizeof(digits) - 1);
    if (negative)
        digits[sizeof(digits) - 1 - count++] = '-';
    write_all(file, digits + sizeof(digits) - count, count);
}

void write_signal_report(int signal_number, char const* signal_name)
{
    Client const* client = g_client.get();
    std::string const* prefix = g_signal_prefix.load(std::memory_order_acquire);
    if (!client || !prefix)
        return;
    // Mode 0600, as the report can hold the user's id and e-mail. O_TRUNC replaces a file left by
    // an earlier process that had the same pid.
    int file = ::open(client->signal_report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    write_all(file, prefix->data(), prefix->size());
    write_number(file, static_cast<long long>(now.tv_sec));
    write_text(file, ",\"exception\":{\"values\":[{\"type\":\"");
    write_text(file, signal_name);
    write_text(file, "\",\"value\":\"Fatal signal ");
    write_text(file, signal_name);
    write_text(file, " (");
    write_number(file, signal_number);
    // Closes the value string, its object, the values array, the exception object and the report
    // that render_signal_prefix() left open. The names come from FATAL_SIGNALS or are the word
    // "signal", so nothing needs JSON escaping.
    write_text(file, ")\"}]}}");
    ::close(file);
}

void on_fatal_signal(int signal_number, siginfo_t*, void*)
{
    // The exchange lets one caller through: a second thread that crashes meanwhile, or the abort
    // after a panic, goes straight to raise().
    if (!g_crashing.exchange(true)) {
        char const* name = "signal";
        for (auto const& known : FATAL_SIGNALS) {
            if (known.number == signal_number)
                name = known.name;
        }
        // admit() is asked directly because scrub() works on a JSON object, which would allocate.
        // There is nothing to scrub either: the prefix has no request, extra or breadcrumbs.
        if (admit())
            write_signal_report(signal_number, name);
    }
    // The handler was installed with SA_RESETHAND: the default action ends the process.
    ::raise(signal_number);
}

void on_terminate()
{
    if (!g_crashing.exchange(true)) {
        std::string message = "terminate called without an active exception";
        // Null when terminate was reached without an exception, for example by destroying a
        // joinable thread; the default message then stands.
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (std::exception const& error) {
                message = fmt::format("uncaught exception: {}", error.what());
            } catch (...) {
                message = "uncaught exception of an unknown type";
            }
        }
        capture(fatal_report(message));
    }
    std::abort();
}

void install_handlers()
{
    // An alternate stack lets the handler run after a stack overflow.
    static std::vector<char> alternate_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    // The stack memory is static because the kernel goes on using it after this function returns.
    stack_t stack {};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    ::sigaltstack(&stack, nullptr);
    for (auto const& fatal : FATAL_SIGNALS) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        // SA_ONSTACK is what makes the handler use the alternate stack. With SA_RESETHAND the
        // raise() at the end of the handler meets the default action, so the parent process sees
        // the real signal as the cause of death.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatal.number, &action, nullptr);
    }
    std::set_terminate(on_terminate);
}

// 16 random bytes become 32 lowercase hex digits, high half first: 0xA7 gives "a7". The id is made
// when a report is sent and is not written back to the file, so a later attempt carries a new one.
std::string new_event_id()
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : random_bytes(16)) {
        id += HEX[byte >> 4];
        id += HEX[byte & 0xF];
    }
    return id;
}

}

std::string const& release_name()
{
    static std::string const name = fmt::format("{}@{}", platform::app::PACKAGE_NAME, platform::app::VERSION);
    return name;
}

std::string Dsn::store_url() const
{
    return fmt::format("{}://{}{}/api/{}/store/", scheme, host, path, project_id);
}

std::string Dsn::auth_header() const
{
    auto header = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", release_name(), public_key);
    if (secret_key)
        header += fmt::format(", sentry_secret={}", *secret_key);
    return header;
}

std::optional<Dsn> parse_dsn(std::string_view text)
{
    Dsn dsn;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    dsn.scheme = ascii_lowercase(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https")
        return std::nullopt;
    auto rest = text.substr(scheme_end + 3);
    if (rest.find_first_of("?# \t\r\n") != std::string_view::npos)
        return std::nullopt;
    auto at = rest.find('@');
    auto slash = rest.find('/');
    // The first "@" must come before the first slash, so one that appears in the path does not
    // count as the end of the key.
    if (at == std::string_view::npos || slash == std::string_view::npos || at > slash)
        return std::nullopt;
    auto user = rest.substr(0, at);
    // "k:s" gives the public key "k" and the secret "s"; without a colon the whole part is the
    // public key and no secret is sent.
    if (auto colon = user.find(':'); colon != std::string_view::npos) {
        dsn.secret_key = std::string(user.substr(colon + 1));
        user = user.substr(0, colon);
    }
    dsn.public_key = std::string(user);
    dsn.host = std::string(rest.substr(at + 1, slash - at - 1));
    auto path = rest.substr(slash);
    // For "/a/b/7/" the trailing slash goes, then the last slash splits off project "7" and leaves
    // path "/a/b". "/7" gives project "7" and an empty path. A lone "/" becomes empty: rfind()
    // gives npos, npos + 1 wraps to 0, and the empty project is refused below.
    while (path.ends_with('/'))
        path.remove_suffix(1);
    auto last = path.rfind('/');
    dsn.project_id = std::string(path.substr(last + 1));
    dsn.path = std::string(path.substr(0, last));
    // The host is searched for "@" because the split was made at the first one: "a@b@c/7" would
    // leave "b@c" as the host.
    if (dsn.public_key.empty() || dsn.host.empty() || dsn.project_id.empty() || dsn.host.find('@') != std::string::npos)
        return std::nullopt;
    return dsn;
}

bool admit()
{
    // Checked before counting, so reports refused while reporting is off do not use up the limit.
    // fetch_add gives the count before the call: with a limit of 3, the calls that see 0, 1 and 2
    // pass. Ask once per report, as each call spends one place.
    if (!ENABLED.load(std::memory_order_acquire))
        return false;
    return EVENT_COUNT.fetch_add(1, std::memory_order_acq_rel) < MAX_REPORTS_PER_RUN;
}

std::optional<nlohmann::json> scrub(nlohmann::json report)
{
    if (!admit())
        return std::nullopt;
    if (report.is_object()) {
        if (auto request = report.find("request"); request != report.end() && request->is_object()) {
            // Built up from an empty object instead of deleting known fields, so a request member
            // that nobody thought of is dropped too.
            nlohmann::json kept = nlohmann::json::object();
            if (auto method = request->find("method"); method != request->end())
                kept["method"] = *method;
            kept["headers"] = nlohmann::json::object();
            kept["env"] = nlohmann::json::object();
            *request = std::move(kept);
        }
        if (report.contains("extra"))
            report["extra"] = nlohmann::json::object();
        if (report.contains("breadcrumbs"))
            report["breadcrumbs"] = nlohmann::json::array();
    }
    return report;
}

void init(bool enabled, std::optional<std::string> const& dsn_text, std::filesystem::path const& pending_dir)
{
    auto text = dsn_text.value_or("");
    if (text.empty())
        return;
    auto dsn = parse_dsn(text);
    if (!dsn)
        return;
    // Comes before the check for an existing client: a second init() with a valid DSN still
    // updates the switch, but keeps the first client and its handlers. An empty or malformed DSN
    // returns earlier and changes nothing.
    ENABLED.store(enabled, std::memory_order_release);

    std::lock_guard lock(g_mutex);
    if (g_client)
        return;
    auto client = std::make_unique<Client>();
    client->options = ClientOptions { .dsn = std::move(*dsn),
        .release = release_name(),
        .environment = std::string(ENVIRONMENT),
        .sample_rate = 1.0,
        .max_breadcrumbs = MAX_BREADCRUMBS,
        .pending_dir = pending_dir };
    client->signal_report_path = path_text(pending_dir / fmt::format("crash-signal-{}.json", ::getpid()));
    // The folder must exist before a crash: a signal handler cannot create it.
    (void)ensure_private_directory(pending_dir);
    // The order matters: the handler reads the client and the prefix without a lock, so both must
    // be in place before it can run.
    g_client = std::move(client);
    render_signal_prefix();
    install_handlers();
}

std::optional<std::filesystem::path> default_pending_dir()
{
    auto folder = dev_secrets::dir();
    if (!folder)
        return std::nullopt;
    return *folder / PENDING_DIR_NAME;
}

std::optional<ClientOptions> client_options()
{
    // Hands out a copy, so callers can do slow file and network work without holding the lock.
    std::lock_guard lock(g_mutex);
    if (!g_client)
        return std::nullopt;
    return g_client->options;
}

void set_user(std::string const& id, std::string const& email)
{
    std::lock_guard lock(g_mutex);
    g_user = { { "id", id }, { "email", email } };
    // Before init() there is nothing to render; a user set that early is picked up when init()
    // renders the first prefix.
    if (g_client)
        render_signal_prefix();
}

void clear_user()
{
    std::lock_guard lock(g_mutex);
    g_user = nullptr;
    if (g_client)
        render_signal_prefix();
}

nlohmann::json current_user()
{
    std::lock_guard lock(g_mutex);
    return g_user;
}

nlohmann::json fatal_report(std::string_view message)
{
    std::lock_guard lock(g_mutex);
    auto report = report_base();
    report["timestamp"] = std::time(nullptr);
    // An exception's text can hold any bytes, while JSON strings must be valid Unicode, so the
    // message is converted first.
    report["exception"] = { { "values", nlohmann::json::array({ { { "type", "panic" }, { "value", lossy_utf8(message) } } }) } };
    return report;
}

void capture(nlohmann::json report)
{
    std::filesystem::path folder;
    {
        std::lock_guard lock(g_mutex);
        if (!g_client)
            return;
        // Only the folder is copied under the lock; scrubbing and the disk write happen after it
        // is released.
        folder = g_client->options.pending_dir;
    }
    auto passed = scrub(std::move(report));
    if (!passed)
        return;
    // Tells apart reports captured in the same millisecond by the same process.
    static std::atomic<std::uint32_t> sequence { 0 };
    auto name = fmt::format("crash-{}-{}-{}.json", now_millis(), ::getpid(), sequence++);
    (void)write_private_file_atomic(folder / name, json::dump_json(*passed));
}


void panic(std::string_view message)
{
    if (!g_crashing.exchange(true))
        capture(fatal_report(message));
    std::abort();
}

void send_pending(std::stop_token stop)
{
    if (auto options = client_options())
        send_pending(*options, std::move(stop));
}

namespace {

std::vector<std::filesystem::path> pending_reports(std::filesystem::path const& folder)
{
    std::error_code error;
    std::vector<std::filesystem::path> pending;
    // The list is completed before callers delete anything, since removing files during a
    // directory walk leaves open which entries it still visits. A missing folder gives an empty
    // list.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().extension() == ".json")
            pending.push_back(entry->path());
    }
    // Captured reports have the time first in their names, so they go out oldest first. The
    // "crash-signal-" files follow, as letters sort after digits.
    std::sort(pending.begin(), pending.end());
    return pending;
}

}

void discard_pending(std::filesystem::path const& folder)
{
    std::error_code error;
    for (auto const& file : pending_reports(folder))
        std::filesystem::remove(file, error);
}

void send_pending(ClientOptions const& client, std::stop_token stop)
{
    auto const* options = &client;
    std::error_code error;
    // A report holds the user's id and e-mail: once reporting is off it is never sent, whenever it was written.
    if (!ENABLED.load(std::memory_order_acquire)) {
        discard_pending(options->pending_dir);
        return;
    }
    for (auto const& file : pending_reports(options->pending_dir)) {
        if (stop.stop_requested())
            return;
        // Reporting may be turned off while the reports go out.
        if (!ENABLED.load(std::memory_order_acquire))
            return;
        // A report is deleted only once it was read: one that cannot be read now (the exit has begun, no file
        // handle is free) waits for a later start, as the ones after it do, and one that cannot be read at all is
        // left as it is.
        auto text = read_file(file);
        if (!text) {
            if (is_passing_failure(text.error()))
                return;
            continue;
        }
        auto report = json::parse_json(*text, json::DuplicateKeys::LastWins);
        if (!report && is_passing_failure(report.error()))
            return;
        if (!report || !report->is_object()) {
            // A report cut short by the crash cannot be repaired; it would block every later one.
            std::filesystem::remove(file, error);
            continue;
        }
        (*report)["event_id"] = new_event_id();
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = options->dsn.store_url();
        request.set_json_body(*report);
        request.set_header("X-Sentry-Auth", options->dsn.auth_header());
        request.timeout = SEND_TIME_LIMIT;
        request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;
        // Following a redirect could carry the user's details and the key to a different host.
        request.redirects = Redirects::Refuse;
        request.stop = stop;
        auto reply = http_send(request);
        // A refusal other than a rate limit will not change by trying again.
        if (!reply || reply->status == 429 || reply->status >= 500)
            return;
        // Reached for a 200 and for a 400 alike. No reply, a 429 or a 503 has returned above,
        // which keeps this file and the ones after it for a later call.
        std::filesystem::remove(file, error);
    }
}

void refresh_dsn_cache(WorkerState& state, std::stop_token stop)
{
    HttpRequest request;
    request.url = account_api_base_url() + std::string(CONFIG_PATH);
    request.timeout = CONFIG_TIME_LIMIT;
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;
    request.stop = std::move(stop);
    auto reply = http_send_head_first(request);
    // The status plays no part: any reply whose body came whole and fits is used.
    if (!reply || reply->body_error)
        return;
    auto config = json::parse_record<ConfigResponse>(reply->response.body);
    if (!config)
        return;
    // Stays empty when the server sends no DSN or a blank one, and that clears the cached value.
    // The running client is not touched: it keeps the DSN it was built with.
    std::optional<std::string> received;
    if (config->dsn && !is_blank(*config->dsn))
        received = config->dsn;
    {
        // The inner block releases the lock before persist_all() runs. An unchanged value returns
        // here and saves a write.
        auto cached = state.cached_sentry_dsn().lock();
        if (!cached || **cached == received)
            return;
        **cached = std::move(received);
    }
    (void)state.persist_all();
}

void refresh_crash_report_identity(WorkerState& state, std::string const& cookie)
{
    auto enabled = state.sentry_enabled().snapshot();
    if (!enabled || !*enabled)
        return;
    // On failure the user set earlier stays in the reports.
    auto profile = account::get_profile(cookie);
    if (!profile)
        return;
    (void)state.account_profile().set(*profile);
    set_user(profile->id, profile->email);
}

Result<bool> get_sentry_enabled(WorkerState& state)
{
    return state.sentry_enabled().snapshot();
}

Result<void> set_sentry_enabled(shell::AppHandle& app, WorkerState& state, bool enabled)
{
    // The stored setting goes first: if it cannot be changed, the function returns with ENABLED
    // and the pending files as they were.
    TRY(state.sentry_enabled().set(enabled));
    ENABLED.store(enabled, std::memory_order_release);
    if (enabled) {
        if (auto cookie = auth::load_session_cookie(); cookie && *cookie) {
            auto shared_state = app.worker_state();
            if (shared_state) {
                // Run as a task because fetching the profile waits on the network. It captures the
                // shared state and the cookie by value, as it can outlive this call and its
                // references.
                app.spawn_task([shared_state, cookie = **cookie](std::stop_token) {
                    refresh_crash_report_identity(*shared_state, cookie);
                });
            }
        }
    } else {
        // Also renders the signal prefix again, so a later fatal signal does not write the old
        // user's details.
        clear_user();
        // Withdrawing consent also takes back what was captured under it and not yet sent.
        if (auto options = client_options())
            discard_pending(options->pending_dir);
        else if (auto folder = default_pending_dir())
            discard_pending(*folder);
    }
    return state.persist_all();
}

Result<void> trigger_test_panic()
{
    char const* value = std::getenv(std::string(TEST_SWITCH).c_str());
    // Exactly "1" counts; "true" or an empty value leaves the test off. Past this check panic()
    // ends the process, so no result is returned.
    if (!value || std::string_view(value) != "1")
        return fail("{}=1 chưa bật", TEST_SWITCH);
    panic(TEST_PANIC_MESSAGE);
}

}
