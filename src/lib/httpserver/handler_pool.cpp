#include "handler_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"

namespace httpserver {

handler_pool::~handler_pool() {
    stop();
}

bool handler_pool::start(int threads, const std::string& name) {
    std::lock_guard lock(m_lock);
    if (m_running) {
        return true;
    }
    try {
        for (int i = 0; i < std::max(1, threads); ++i) {
            m_threads.push_back(StartOrdinaryThread([this, name, run = m_run] {
                SetThreadName(name);
                serve(run);
            }));
        }
    } catch (const std::system_error& e) {
        // Out of threads: fewer serve all the same, slower.
        LogWarn(VB_HTTP, "HTTP server: %zu of %d handler threads started: %s\n", m_threads.size(), threads, e.what());
    }
    m_running = !m_threads.empty();
    return m_running;
}

bool handler_pool::submit(job work) {
    {
        std::lock_guard lock(m_lock);
        if (!m_running) {
            return false;
        }
        m_jobs.push_back(std::move(work));
    }
    m_ready.notify_one();
    return true;
}

void handler_pool::serve(unsigned run) {
    for (;;) {
        job work;
        {
            std::unique_lock lock(m_lock);
            m_ready.wait(lock, [&] { return m_run != run || !m_jobs.empty(); });
            if (m_run != run) {
                // stop() drops what is left.
                return;
            }
            work = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        work.run();
    }
}

void handler_pool::stop() {
    std::deque<job> left;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_lock);
        if (m_running) {
            m_running = false;
            ++m_run;
        }
        left.swap(m_jobs);
        threads.swap(m_threads);
    }
    m_ready.notify_all();
    for (job& work : left) {
        work.dropped();
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

} // namespace httpserver
