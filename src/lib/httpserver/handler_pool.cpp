#include "handler_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "DescriptorLimit.h"
#include "SystemHandles.h"
#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"

namespace httpserver {

namespace {

struct queued {
    handler_pool::job work;
    std::uint64_t id;
};

constexpr short CLOSED_EVENTS = POLLRDHUP | POLLHUP | POLLERR;

} // namespace

struct handler_pool::state {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<queued> jobs;
    bool taking = false;
    // Threads between their start and their end.
    int alive = 0;
    // Jobs being run.
    std::size_t running = 0;
    std::size_t most = 0;
    // Threads that wait for a job and were promised none yet: a job handed
    // in while one does is taken at once, and nobody need watch its client.
    int idle = 0;
    std::uint64_t nextId = 0;

    // Wakes the watcher from its poll when a job comes to wait; -1 when
    // there is no watcher.
    FileDescriptor wake;
    // The watcher has jobs to watch, or is to end.
    bool watch = false;
    bool watcherEnds = false;
    std::condition_variable watchChanged;

    void wake_watcher() noexcept {
        const std::uint64_t one = 1;
        if (wake.valid()) {
            (void)!::write(wake.get(), &one, sizeof(one));
        }
    }
};

bool peer_closed(int socket) noexcept {
    pollfd p{ socket, CLOSED_EVENTS, 0 };
    return ::poll(&p, 1, 0) == 1 && (p.revents & CLOSED_EVENTS) != 0;
}

namespace {

void serve(const std::shared_ptr<handler_pool::state>& s) {
    for (;;) {
        handler_pool::job work;
        {
            std::unique_lock lock(s->lock);
            if (s->jobs.empty() && s->taking) {
                ++s->idle;
                s->changed.wait(lock, [&] { return !s->taking || !s->jobs.empty(); });
            }
            if (s->jobs.empty()) {
                --s->alive;
                s->changed.notify_all();
                return;
            }
            work = std::move(s->jobs.front().work);
            s->jobs.pop_front();
            ++s->running;
        }
        // A client that left a moment ago, before the watcher saw it.
        if (work.socket >= 0 && peer_closed(work.socket)) {
            work.gone();
        } else {
            work.run();
        }
        std::lock_guard lock(s->lock);
        --s->running;
    }
}

// While jobs wait, polls their clients' connections for a close, and takes
// out the jobs of those that have gone. The set is built again after each
// wake: a job a pool thread has taken since then is no longer watched (its
// socket is no longer ours to look at), and one that came to wait is.
void watch(const std::shared_ptr<handler_pool::state>& s) {
    std::unique_lock lock(s->lock);
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
        s->watchChanged.wait(lock, [&] { return s->watch || s->watcherEnds; });
        if (s->watcherEnds) {
            return;
        }
        fds.assign(1, pollfd{ s->wake.get(), POLLIN, 0 });
        ids.clear();
        for (const queued& q : s->jobs) {
            if (q.work.socket >= 0) {
                fds.push_back({ q.work.socket, CLOSED_EVENTS, 0 });
                ids.push_back(q.id);
            }
        }
        if (ids.empty()) {
            // At rest the watcher sleeps until a job waits.
            s->watch = false;
            continue;
        }
        lock.unlock();
        // No time-out: a close or a job that comes to wait wakes it.
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(s->wake.get(), &count, sizeof(count));
        }
        std::vector<handler_pool::job> left;
        lock.lock();
        for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
            if ((fds[i].revents & CLOSED_EVENTS) == 0) {
                continue;
            }
            const auto at =
                std::find_if(s->jobs.begin(), s->jobs.end(), [&](const queued& q) { return q.id == ids[i - 1]; });
            if (at != s->jobs.end()) {
                left.push_back(std::move(at->work));
                s->jobs.erase(at);
            }
        }
        if (!left.empty()) {
            lock.unlock();
            for (handler_pool::job& work : left) {
                work.gone();
            }
            left.clear();
            lock.lock();
        }
    }
}

} // namespace

handler_pool::handler_pool() : m_state(std::make_shared<state>()) {
}

handler_pool::~handler_pool() {
    stop_taking();
    join(nullptr);
}

bool handler_pool::start(int threads, const std::string& name, std::size_t most) {
    {
        std::lock_guard lock(m_state->lock);
        m_state->taking = true;
        m_state->most = most;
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
    // Without the watcher a client that left is still noticed when its turn
    // comes, and its request is not run; only its connection is kept until
    // then.
    FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        LogWarn(VB_HTTP, "HTTP server: cannot watch the clients of waiting requests: %s\n",
                SystemErrorText(errno).c_str());
        return true;
    }
    m_state->wake = std::move(wake);
    try {
        m_watcher = StartOrdinaryThread([s = m_state, name] {
            SetThreadName(name + "Wait");
            watch(s);
        });
    } catch (const std::system_error& e) {
        LogWarn(VB_HTTP, "HTTP server: cannot watch the clients of waiting requests: %s\n", e.what());
        m_state->wake.reset();
    }
    return true;
}

handler_pool::admission handler_pool::submit(job work) {
    {
        std::lock_guard lock(m_state->lock);
        if (!m_state->taking) {
            return admission::stopped;
        }
        if (m_state->most > 0 && m_state->running + m_state->jobs.size() >= m_state->most) {
            return admission::full;
        }
        const bool waits = m_state->idle == 0;
        if (!waits) {
            --m_state->idle;
        }
        const bool watched = waits && work.socket >= 0 && m_state->wake.valid();
        m_state->jobs.push_back({ std::move(work), m_state->nextId++ });
        if (watched) {
            m_state->watch = true;
            m_state->watchChanged.notify_one();
            m_state->wake_watcher();
        }
    }
    m_state->changed.notify_one();
    return admission::taken;
}

std::size_t handler_pool::most() const noexcept {
    return m_state->most;
}

void handler_pool::stop_taking() {
    std::deque<queued> left;
    {
        std::lock_guard lock(m_state->lock);
        m_state->taking = false;
        m_state->watcherEnds = true;
        left.swap(m_state->jobs);
        m_state->watchChanged.notify_all();
        m_state->wake_watcher();
    }
    m_state->changed.notify_all();
    for (queued& q : left) {
        q.work.dropped();
    }
}

bool handler_pool::join(const std::chrono::steady_clock::time_point* deadline) {
    // It runs no handler: it ends as soon as it is told to.
    if (m_watcher.joinable()) {
        m_watcher.join();
    }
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
