#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace zolta {

// A value behind a mutex whose lock becomes broken when a holder leaves by an exception. Once broken, every
// later access answers "Failed to lock {name}" and the data is never used again: a half-finished change must
// not be saved or acted on.
template<typename T>
class Guarded {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions_at_entry(other.m_exceptions_at_entry)
        {
        }
        Locked(Locked const&) = delete;
        Locked& operator=(Locked const&) = delete;
        Locked& operator=(Locked&&) = delete;

        ~Locked()
        {
            if (m_owner && std::uncaught_exceptions() > m_exceptions_at_entry)
                m_owner->m_broken.store(true, std::memory_order_release);
        }

        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }
        T const& operator*() const { return m_owner->m_value; }
        T const* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        Locked(Guarded* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner)
            , m_lock(std::move(lock))
            , m_exceptions_at_entry(std::uncaught_exceptions())
        {
        }

        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    explicit Guarded(std::string name, T value = T {})
        : m_name(std::move(name))
        , m_value(std::move(value))
    {
    }

    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    std::string const& name() const { return m_name; }

    std::string lock_error() const { return "Failed to lock " + m_name; }

    Result<Locked> lock()
    {
        std::unique_lock guard(m_mutex);
        if (m_broken.load(std::memory_order_acquire))
            return fail(lock_error());
        return Locked(this, std::move(guard));
    }

    // Runs `function` with the value under the lock and answers what it returns.
    template<typename Function>
    auto with(Function&& function) -> Result<std::invoke_result_t<Function, T&>>
    {
        auto locked = TRY(lock());
        if constexpr (std::is_void_v<std::invoke_result_t<Function, T&>>) {
            std::forward<Function>(function)(*locked);
            return {};
        } else {
            return std::forward<Function>(function)(*locked);
        }
    }

    Result<T> snapshot()
    {
        auto locked = TRY(lock());
        return *locked;
    }

    Result<void> set(T value)
    {
        auto locked = TRY(lock());
        *locked = std::move(value);
        return {};
    }

    bool is_broken() const { return m_broken.load(std::memory_order_acquire); }

    // Test hook: leaves the lock broken, as a holder that failed mid-change would.
    void break_for_testing() { m_broken.store(true, std::memory_order_release); }

private:
    std::string m_name;
    std::mutex m_mutex;
    std::atomic<bool> m_broken { false };
    T m_value;
};

}
