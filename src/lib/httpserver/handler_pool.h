#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httpserver {

// A fixed number of threads that run the handlers that may take long (a
// command that runs a script to its end), in the order they were handed in:
// one holds up another only when every thread is busy, and never the quick
// requests, which the library's own threads answer.
class handler_pool {
public:
    // One request's work. Exactly one of the two is called, once, on a pool
    // thread or on the thread that drops it: `run` when a thread takes the
    // job, `dropped` when the pool stops taking jobs before one did.
    struct job {
        std::function<void()> run;
        std::function<void()> dropped;
    };

    handler_pool();
    ~handler_pool();
    handler_pool(const handler_pool&) = delete;
    handler_pool& operator=(const handler_pool&) = delete;

    // Starts that many threads (at least one), named `name`. False when not
    // even one could be started.
    bool start(int threads, const std::string& name);
    // Queues the job; false (and neither call is made) once the pool has
    // stopped taking jobs. Any thread.
    bool submit(job work);
    // Takes no more jobs and drops those no thread has taken; the running
    // ones go on. Not from a pool thread.
    void stop_taking();
    // After stop_taking: joins the threads as their jobs end, waiting at
    // most the limit (none: no limit). A thread whose job runs on past the
    // limit is left to end by itself; false when one was. A second call
    // does nothing.
    bool join(const std::chrono::steady_clock::time_point* deadline);

    // What a thread uses, kept by the thread itself: one left running
    // outlives the pool.
    struct state;

private:
    std::shared_ptr<state> m_state;
    std::vector<std::thread> m_threads;
};

} // namespace httpserver
