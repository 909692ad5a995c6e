/*
 * Runs the context-making function on a thread with an 8 MiB stack and returns what it made.
 * run_job writes the Context into a Job that lives on create_context's stack, and pthread_join
 * makes that write complete before the result is moved out. A throw from make ends the process
 * with status 101.
 */
#include <pthread.h>
#include <unistd.h>

#include <exception>

#include "base/path.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace {

constexpr size_t kStackSize = 8 * 1024 * 1024;

struct Job {
    const std::function<Context()>* make;
    Context result;
};

void* run_job(void* data) {
    auto* job = static_cast<Job*>(data);
    pthread_setname_np(pthread_self(), "gen-app-context");
    try {
        // The _exit calls below skip destructors and exit handlers.
        job->result = (*job->make)();
    } catch (const std::exception& error) {
        base::eprintln(std::string("the generated application context failed during creation: ") +
                       error.what());
        ::_exit(101);
    } catch (...) {
        base::eprintln("the generated application context failed during creation");
        ::_exit(101);
    }
    return nullptr;
}

}  // namespace

Context create_context(const std::function<Context()>& make) {
    Job job{&make, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_job, &job);
    // The attributes are only read while the thread is created, so they can go right after.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        base::eprintln(std::string("unable to create thread with 8MiB stack: ") +
                       base::os_error(rc));
        std::abort();
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace shell
