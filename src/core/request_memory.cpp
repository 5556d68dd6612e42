/*
 * A thread-local pointer that scopes set and put back, so nesting works.
 */
#include "core/request_memory.h"

namespace zolta {

namespace {

thread_local RequestMemory* t_current = nullptr;

}

RequestMemory* current_request_memory()
{
    return t_current;
}

RequestMemoryScope::RequestMemoryScope(RequestMemory* memory)
    : m_earlier(t_current)
{
    t_current = memory;
}

// Must run on the constructing thread.
RequestMemoryScope::~RequestMemoryScope()
{
    t_current = m_earlier;
}

}
