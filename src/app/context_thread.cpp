/*
 * Runs a function on a new thread with a chosen stack size and waits for it.
 */
#include "app/context_thread.h"

#include <pthread.h>

#include <cstring>

namespace ravo::app {
namespace {

struct Job {
    const std::function<void()>* fn;
    const char* name;
};

void* thread_main(void* data) {
    auto* job = static_cast<Job*>(data);
    char name[16];
    // Linux thread names hold 15 characters plus the terminator, so longer names are cut, while
    // "ravo-context" fits whole.
    std::strncpy(name, job->name, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    pthread_setname_np(pthread_self(), name);
    (*job->fn)();
    return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // The job lives on this stack and stays valid because the join below waits for the thread.
    Job job{&fn, name};
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, thread_main, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace ravo::app
