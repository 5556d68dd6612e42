#pragma once

// cpp-httplib's task queue on an elastic pool: every open connection has a thread of its own, as with the
// library's fixed pool, up to the same bound; but the threads exist only while connections need them and end
// a few seconds after their last one, so an idle server holds one thread instead of its whole bound.

#include <cstddef>
#include <functional>

#include <httplib.h>

#include "core/elastic_pool.h"

namespace zolta::net {

class ElasticTaskQueue final : public httplib::TaskQueue {
public:
    explicit ElasticTaskQueue(std::size_t max_threads)
        : m_pool({ .max_threads = max_threads, .min_threads = 1 })
    {
    }

    void enqueue(std::function<void()> task) override { m_pool.post(std::move(task)); }

    // Connections already accepted are still served, as the library's own pool does.
    void shutdown() override { m_pool.shutdown(ElasticPool::Pending::Run); }

private:
    ElasticPool m_pool;
};

}
