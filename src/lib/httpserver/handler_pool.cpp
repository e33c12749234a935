#include "handler_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"

namespace httpserver {

struct handler_pool::state {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<job> jobs;
    bool taking = false;
    // Threads between their start and their end.
    int alive = 0;
};

namespace {

void serve(const std::shared_ptr<handler_pool::state>& s) {
    for (;;) {
        handler_pool::job work;
        {
            std::unique_lock lock(s->lock);
            s->changed.wait(lock, [&] { return !s->taking || !s->jobs.empty(); });
            if (s->jobs.empty()) {
                --s->alive;
                s->changed.notify_all();
                return;
            }
            work = std::move(s->jobs.front());
            s->jobs.pop_front();
        }
        work.run();
    }
}

} // namespace

handler_pool::handler_pool() : m_state(std::make_shared<state>()) {
}

handler_pool::~handler_pool() {
    stop_taking();
    join(nullptr);
}

bool handler_pool::start(int threads, const std::string& name) {
    {
        std::lock_guard lock(m_state->lock);
        m_state->taking = true;
    }
    try {
        for (int i = 0; i < std::max(1, threads); ++i) {
            {
                std::lock_guard lock(m_state->lock);
                ++m_state->alive;
            }
            try {
                m_threads.push_back(StartOrdinaryThread([s = m_state, name] {
                    SetThreadName(name);
                    serve(s);
                }));
            } catch (...) {
                std::lock_guard lock(m_state->lock);
                --m_state->alive;
                throw;
            }
        }
    } catch (const std::system_error& e) {
        // Out of threads: fewer serve all the same, slower.
        LogWarn(VB_HTTP, "HTTP server: %zu of %d handler threads started: %s\n", m_threads.size(), threads, e.what());
    }
    if (m_threads.empty()) {
        std::lock_guard lock(m_state->lock);
        m_state->taking = false;
        return false;
    }
    return true;
}

bool handler_pool::submit(job work) {
    {
        std::lock_guard lock(m_state->lock);
        if (!m_state->taking) {
            return false;
        }
        m_state->jobs.push_back(std::move(work));
    }
    m_state->changed.notify_one();
    return true;
}

void handler_pool::stop_taking() {
    std::deque<job> left;
    {
        std::lock_guard lock(m_state->lock);
        m_state->taking = false;
        left.swap(m_state->jobs);
    }
    m_state->changed.notify_all();
    for (job& work : left) {
        work.dropped();
    }
}

bool handler_pool::join(const std::chrono::steady_clock::time_point* deadline) {
    if (m_threads.empty()) {
        // Joined already, or left to end by themselves.
        return true;
    }
    bool ended = true;
    {
        std::unique_lock lock(m_state->lock);
        const auto none = [this] { return m_state->alive == 0; };
        if (deadline == nullptr) {
            m_state->changed.wait(lock, none);
        } else {
            ended = m_state->changed.wait_until(lock, *deadline, none);
        }
    }
    for (std::thread& t : m_threads) {
        if (ended) {
            t.join();
        } else {
            // Those that ended are gone at once; the others keep their
            // state and end with their jobs.
            t.detach();
        }
    }
    m_threads.clear();
    return ended;
}

} // namespace httpserver
