/*
 * Checks that the parts embedded in the program are usable, and runs such a check on a separate
 * thread with a chosen stack size. The two threads share one job on the caller's stack: the new
 * thread writes the outcome, and the caller reads it after the join.
 */
#include "shell/context_thread.h"

#include <pthread.h>

#include "platform/app_context.h"
#include "platform/asset_server.h"
#include "platform/embedded_assets.h"

namespace zolta::shell {

Result<void> build_application_context()
{
    auto table = platform::embedded_assets();
    platform::AssetScope no_files;
    platform::AssetServer assets(table, no_files);
    auto const* start_page = assets.find("/index.html");
    if (!start_page)
        return fail("the embedded interface has no /index.html");
    // The unpacked bytes are dropped; what counts is whether unpacking works.
    if (!platform::AssetServer::decompress(*start_page))
        return fail("the embedded /index.html cannot be unpacked");
    if (platform::app::main_capability().identifier.empty())
        return fail("the main window has no capability");
    return {};
}

namespace {

struct ContextJob {
    // Borrowed from the caller, which stays blocked while the thread uses it.
    std::function<Result<void>()> const* build;
    Result<void> outcome;
};

void* run_context_job(void* argument)
{
    auto& job = *static_cast<ContextJob*>(argument);
    job.outcome = (*job.build)();
    return nullptr;
}

}

ContextOutcome build_context_on_thread(std::function<Result<void>()> const& build,
    std::function<void(std::string const&)> const& error_line, std::size_t stack_bytes)
{
    ContextJob job { &build, {} };
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        // A stack size the system refuses, such as one below its minimum, skips pthread_create and
        // ends as ThreadRefused.
        started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0
            && pthread_create(&thread, &attributes, &run_context_job, &job) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        error_line("unable to create thread with 8MiB stack");
        return ContextOutcome::ThreadRefused;
    }
    // Must come before job.outcome is read and before this function returns, because the thread
    // writes into job.
    pthread_join(thread, nullptr);
    if (!job.outcome) {
        error_line("the generated application context failed during creation: " + job.outcome.error());
        return ContextOutcome::Failed;
    }
    return ContextOutcome::Built;
}

}
