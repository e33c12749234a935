#pragma once

#include <chrono>
#include <cstddef>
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
//
// What it holds is bounded: past `most` jobs, running or waiting, it takes
// no more, so that the connections they keep leave the others room. While
// jobs wait, a thread of its own watches their clients' connections: a job
// whose client has closed its connection (a client that gave up) is dropped
// at once, never run and not kept until a thread frees.
class handler_pool {
public:
    // One request's work. Exactly one of the three is called, once, on a
    // pool thread, on the watching thread or on the thread that drops it:
    // `run` when a thread takes the job; `gone` instead when the client
    // closed `socket` before a thread took it; `dropped` when the pool stops
    // taking jobs before one did.
    struct job {
        std::function<void()> run;
        std::function<void()> dropped;
        // The client's connection, open (and used by no one else) until one
        // of the three is called; -1: none to watch, and `gone` is never
        // called.
        int socket = -1;
        std::function<void()> gone;
    };
    enum class admission {
        taken,   // it runs, or waits its turn
        full,    // `most` jobs are held already: neither call is made
        stopped, // the pool has stopped taking jobs: neither call is made
    };

    handler_pool();
    ~handler_pool();
    handler_pool(const handler_pool&) = delete;
    handler_pool& operator=(const handler_pool&) = delete;

    // Starts that many threads (at least one), named `name`, holding at most
    // `most` jobs at once (0: no bound). False when not even one could be
    // started.
    bool start(int threads, const std::string& name, std::size_t most = 0);
    // Queues the job unless the pool is full or has stopped. Any thread.
    admission submit(job work);
    // The bound given to start (0: none).
    std::size_t most() const noexcept;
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
    std::thread m_watcher;
};

// Whether the peer of a connected socket has closed it (or shut down its
// sending side, which a client that still waits for its answer does not
// do). Never waits.
bool peer_closed(int socket) noexcept;

} // namespace httpserver
