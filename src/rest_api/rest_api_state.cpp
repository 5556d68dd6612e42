/*
 * Turns the host and port settings into the addresses the REST server reports, and keeps its
 * running status and the count of long requests. The addresses are built once, at construction,
 * and never change afterwards. The running flag and the last error change through the mark and set
 * methods, which wake the status watchers, and info() gathers them field by field, so a change
 * made meanwhile can show in part of the record.
 */
#include "rest_api/rest_api_state.h"

#include <fmt/format.h>

#include "api_doc/rest_endpoint_docs.h"
#include "state/environment.h"

namespace zolta::rest_api {

std::uint16_t parse_api_port(std::optional<std::string_view> text)
{
    if (!text)
        return DEFAULT_API_PORT;
    std::string_view digits = *text;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    // A lone "+" is empty by now; without this check it would pass the loop and give port 0.
    if (digits.empty())
        return DEFAULT_API_PORT;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return DEFAULT_API_PORT;
        // At most 65535 enters this step, so the largest result, 655359, fits in 32 bits. "65536"
        // is refused at its fifth digit, while "+0080" gives 80.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Leading zeros are allowed, so only the value (not the length) is bounded.
        if (value > 65535)
            return DEFAULT_API_PORT;
    }
    return static_cast<std::uint16_t>(value);
}

RestApiState::RestApiState(std::string host, std::uint16_t port)
    : m_host(std::move(host))
    , m_port(port)
    , m_base_url(fmt::format("http://{}:{}", m_host, m_port))
    , m_docs_url(m_base_url + "/api/docs")
    , m_docs_json_url(m_base_url + "/api/docs.json")
{
}

std::shared_ptr<RestApiState> RestApiState::create()
{
    return create_with(environment_text("QUORVEX_API_HOST"), environment_text("QUORVEX_API_PORT"));
}

std::shared_ptr<RestApiState> RestApiState::create_with(std::optional<std::string> host_variable,
    std::optional<std::string> port_variable)
{
    std::string host = host_variable ? std::move(*host_variable) : std::string(DEFAULT_API_HOST);
    auto port = parse_api_port(port_variable ? std::optional<std::string_view>(*port_variable) : std::nullopt);
    return std::shared_ptr<RestApiState>(new RestApiState(std::move(host), port));
}

RestApiInfo RestApiState::info(std::optional<std::string> public_url, bool enabled, std::optional<std::string> api_key)
{
    RestApiInfo info;
    info.running = m_running.load();
    info.host = m_host;
    info.port = m_port;
    info.base_url = m_base_url;
    info.docs_url = m_docs_url;
    info.docs_json_url = m_docs_json_url;
    // A snapshot that fails reads the same as no error.
    info.error = m_last_error.snapshot().value_or(std::nullopt);
    info.endpoints = helpers::rest_api_endpoint_docs();
    info.auth_enabled = api_key.has_value();
    info.enabled = enabled;
    info.api_key = std::move(api_key);
    info.public_url = std::move(public_url);
    return info;
}

// Leaves the last error as it is, so a failure recorded before the flag is cleared can still be
// read.
void RestApiState::set_running(bool running)
{
    m_running.store(running);
    m_status_changed.notify();
}

void RestApiState::mark_server_running()
{
    m_running.store(true);
    (void)m_last_error.set(std::nullopt);
    m_status_changed.notify();
}

void RestApiState::mark_server_error(std::string message)
{
    m_running.store(false);
    (void)m_last_error.set(std::move(message));
    // Notified last, so that a woken watcher finds both the flag and the message already changed.
    m_status_changed.notify();
}

std::optional<std::uint16_t> RestApiState::listening_port() const
{
    auto value = m_listening_port.load();
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void RestApiState::set_listening_port(std::optional<std::uint16_t> port)
{
    // 0 stands for no listening port, which listening_port() turns back into nothing.
    m_listening_port.store(port ? *port : 0);
}

LongRequestSlots::LongRequestSlots(std::size_t capacity)
    : m_counter(std::make_shared<Counter>())
{
    m_counter->capacity = capacity;
}

// Claims a slot by compare-and-swap: a failed exchange reloads `taken`, and the bound is tested
// again before the next try. With a capacity of 256, two callers that both read 255 cannot both
// succeed; the loser sees 256 and gets null.
std::shared_ptr<void> LongRequestSlots::try_take()
{
    auto counter = m_counter;
    std::size_t taken = counter->in_use.load();
    do {
        if (taken >= counter->capacity.load())
            return nullptr;
    } while (!counter->in_use.compare_exchange_weak(taken, taken + 1));
    // The handle owns nothing but the release (it points at the counter only so that it tests as held); it
    // keeps the counter alive for a request that outlives this object.
    return std::shared_ptr<void>(counter.get(), [counter](void*) { counter->in_use.fetch_sub(1); });
}

std::size_t LongRequestSlots::in_use() const
{
    return m_counter->in_use.load();
}

std::size_t LongRequestSlots::capacity() const
{
    return m_counter->capacity.load();
}

// Handles already given out stay valid when the bound drops below the number in use; try_take()
// then refuses until enough of them are released.
void LongRequestSlots::set_capacity(std::size_t capacity)
{
    m_counter->capacity.store(capacity);
}

}
