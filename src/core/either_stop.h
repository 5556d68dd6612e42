#pragma once

#include <stop_token>

namespace zolta {

// A stop token that is requested as soon as either of two tokens is. It lasts as long as this object, which
// must outlive every wait on its token.
class EitherStop {
public:
    EitherStop(std::stop_token first, std::stop_token second)
        : m_first(std::move(first), Forward { &m_source })
        , m_second(std::move(second), Forward { &m_source })
    {
    }

    EitherStop(EitherStop const&) = delete;
    EitherStop& operator=(EitherStop const&) = delete;

    std::stop_token token() const { return m_source.get_token(); }

private:
    struct Forward {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    std::stop_source m_source;
    std::stop_callback<Forward> m_first;
    std::stop_callback<Forward> m_second;
};

}
