#pragma once

// The error of every store operation. Its display text is the one message the user sees; a command hands it to
// the interface unchanged.

#include <expected>
#include <string>
#include <utility>

namespace zolta::store {

enum class StoreErrorKind {
    NotLoggedIn,
    NotFound,
    BadSignature,
    NameClash,
    LocallyModified,
    WorkerRejected,
    FlowRunning,
    Network,
    Other,
};

class StoreError {
public:
    static StoreError not_logged_in() { return { StoreErrorKind::NotLoggedIn, {} }; }
    static StoreError not_found() { return { StoreErrorKind::NotFound, {} }; }
    static StoreError bad_signature() { return { StoreErrorKind::BadSignature, {} }; }
    static StoreError name_clash(std::string slug) { return { StoreErrorKind::NameClash, std::move(slug) }; }
    static StoreError locally_modified() { return { StoreErrorKind::LocallyModified, {} }; }
    static StoreError worker_rejected(std::string message) { return { StoreErrorKind::WorkerRejected, std::move(message) }; }
    static StoreError flow_running() { return { StoreErrorKind::FlowRunning, {} }; }
    // `client_text` is the HTTP client's own description of what failed.
    static StoreError network(std::string client_text) { return { StoreErrorKind::Network, std::move(client_text) }; }
    // `message` is the complete text the user sees.
    static StoreError other(std::string message) { return { StoreErrorKind::Other, std::move(message) }; }

    StoreErrorKind kind() const { return m_kind; }
    // The slug, message or client text the variant carries; empty for the others.
    std::string const& detail() const { return m_detail; }

    // The text the user sees.
    std::string display() const;

    bool operator==(StoreError const&) const = default;

private:
    StoreError(StoreErrorKind kind, std::string detail)
        : m_kind(kind)
        , m_detail(std::move(detail))
    {
    }

    StoreErrorKind m_kind;
    std::string m_detail;
};

template<typename T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(StoreError error)
{
    return std::unexpected<StoreError>(std::move(error));
}

}

// TRY for StoreResult: evaluates it; on error returns that StoreError from the enclosing function.
#define TRY_STORE(expression)                                                         \
    ({                                                                                \
        auto&& _zolta_store_result = (expression);                                    \
        if (!_zolta_store_result.has_value()) [[unlikely]]                            \
            return ::zolta::store::store_fail(std::move(_zolta_store_result).error()); \
        std::move(_zolta_store_result).value();                                       \
    })
