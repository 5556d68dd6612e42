/*
 * Normalises exceptions to the sensitive-page guard, and reads, replaces or extends the guard kept
 * in the worker state. Both changing commands pass each new exception through
 * `normalize_exception` before `add_exception`, whose duplicate test is an exact comparison and so
 * depends on normalised fields. The guard in memory is changed first and the settings are saved
 * after that.
 */
#include "flows/sensitive_page_guard.h"

#include <algorithm>

#include "core/text.h"
#include "flows/flow_trust.h"
#include "state/worker_state.h"

namespace zolta::flow_trust {

namespace {

bool is_guard_label_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9') || character == '-';
}

// Counts the characters since the last dot, so an empty label shows as a zero: `a..b` fails at its
// second dot, and `example.com.` fails at the final return. A scheme, port or path is refused
// because `:` and `/` are not label characters; letters outside ASCII are refused as well.
bool is_valid_guard_host(std::string_view host)
{
    if (host.empty() || host.size() > MAX_EXCEPTION_HOST_BYTES || host.find('.') == std::string_view::npos)
        return false;
    std::size_t label_length = 0;
    for (char character : host) {
        if (character == '.') {
            if (label_length == 0)
                return false;
            label_length = 0;
        } else if (is_guard_label_character(character)) {
            ++label_length;
        } else {
            return false;
        }
    }
    return label_length > 0;
}

bool holds_unicode_whitespace(std::string_view text)
{
    // The loop has no step of its own: `next_code_point` advances `index`. Going by code point
    // rather than by byte lets white space that takes several bytes be found too.
    for (std::size_t index = 0; index < text.size();) {
        if (is_unicode_whitespace(next_code_point(text, index)))
            return true;
    }
    return false;
}

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string_view> trimmed_unless_blank(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

}

Result<SensitivePageException> normalize_exception(std::optional<std::string_view> flow_id, std::string_view host,
    std::optional<std::string_view> path_prefix)
{
    auto normalized_host = ascii_lowercase(trim(host));
    if (!is_valid_guard_host(normalized_host))
        return fail(std::string(INVALID_HOST_MESSAGE));

    auto prefix = trimmed_unless_blank(path_prefix);
    if (prefix
        && (!prefix->starts_with('/') || prefix->size() > MAX_EXCEPTION_PATH_BYTES || holds_unicode_whitespace(*prefix)))
        return fail(std::string(INVALID_PATH_PREFIX_MESSAGE));

    auto flow = trimmed_unless_blank(flow_id);
    if (flow)
        TRY(check_flow_id(*flow));

    return SensitivePageException { .flow_id = flow ? std::optional<std::string>(*flow) : std::nullopt,
        .host = std::move(normalized_host),
        .path_prefix = prefix ? std::optional<std::string>(*prefix) : std::nullopt };
}

void add_exception(SensitivePageGuard& guard, SensitivePageException exception)
{
    // An absent flow id or path prefix equals only another absent one, so the same host with and
    // without a flow id makes two entries.
    bool const present = std::ranges::any_of(guard.exceptions, [&](SensitivePageException const& existing) {
        return existing.host == exception.host && existing.flow_id == exception.flow_id
            && existing.path_prefix == exception.path_prefix;
    });
    if (!present)
        guard.exceptions.push_back(std::move(exception));
}

Result<SensitivePageGuard> get_sensitive_page_guard(WorkerState& state)
{
    return state.sensitive_page_guard().snapshot();
}

Result<SensitivePageGuard> set_sensitive_page_guard(WorkerState& state, SensitivePageGuard const& cfg)
{
    // Every exception is checked before anything is stored, so one invalid exception leaves the setting as it was.
    SensitivePageGuard guard { .enabled = cfg.enabled, .exceptions = {} };
    for (auto const& exception : cfg.exceptions) {
        auto normalized = TRY(normalize_exception(
            exception.flow_id ? std::optional<std::string_view>(*exception.flow_id) : std::nullopt, exception.host,
            exception.path_prefix ? std::optional<std::string_view>(*exception.path_prefix) : std::nullopt));
        // Entries that differ only before normalising, such as `Example.com` and `example.com`,
        // collapse into one here, so the returned list can be shorter than the one passed in.
        add_exception(guard, std::move(normalized));
    }
    TRY(state.sensitive_page_guard().set(guard));
    TRY(state.persist_all());
    return guard;
}

Result<SensitivePageGuard> add_sensitive_page_exception(WorkerState& state, std::optional<std::string> const& flow_id,
    std::string_view host, std::optional<std::string> const& path_prefix)
{
    auto exception = TRY(normalize_exception(flow_id ? std::optional<std::string_view>(*flow_id) : std::nullopt, host,
        path_prefix ? std::optional<std::string_view>(*path_prefix) : std::nullopt));
    // The duplicate test, the append and the copy for the answer happen in one `with` call, so no
    // other change can slip in between them. The lambda returns a copy, not a reference to the
    // stored guard.
    auto guard = TRY(state.sensitive_page_guard().with([&](SensitivePageGuard& stored) {
        add_exception(stored, std::move(exception));
        return stored;
    }));
    TRY(state.persist_all());
    return guard;
}

}
