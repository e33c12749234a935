#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httpserver {

// A fixed number of threads that run request handlers in the order they were
// handed in. A handler that takes long (a command that runs a script to its
// end) holds up another request only when every thread is busy, never the
// requests that merely arrived beside it.
class handler_pool {
public:
    // One request's work. Exactly one of the two is called, once, on a pool
    // thread or on the thread that stops the pool: `run` when a thread takes
    // the job, `dropped` when the pool stops before one did.
    struct job {
        std::function<void()> run;
        std::function<void()> dropped;
    };

    handler_pool() = default;
    ~handler_pool();
    handler_pool(const handler_pool&) = delete;
    handler_pool& operator=(const handler_pool&) = delete;

    // Starts that many threads (at least one), named `name`; does nothing
    // while they run. False when not even one could be started.
    bool start(int threads, const std::string& name);
    // Queues the job; false (and neither call is made) when the pool is not
    // running. Any thread.
    bool submit(job work);
    // Drops the jobs no thread has taken, lets the running ones end and joins
    // the threads; a later start begins afresh. Not from a pool thread.
    void stop();

private:
    // The body of a thread of that run.
    void serve(unsigned run);

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<job> m_jobs;
    bool m_running = false;
    // Counts the stops, so that the threads of a run end even when the next
    // run starts before they saw the stop.
    unsigned m_run = 0;
    std::vector<std::thread> m_threads;
};

} // namespace httpserver
