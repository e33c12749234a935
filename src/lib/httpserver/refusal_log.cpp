#include "refusal_log.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"

namespace httpserver {

refusal_log::~refusal_log() {
    stop();
}

bool refusal_log::start() {
    std::lock_guard lock(m_lock);
    if (m_thread.joinable() || m_stopping) {
        return m_thread.joinable();
    }
    try {
        m_thread = StartOrdinaryThread([this] {
            SetThreadName("ZUV-HTTPRefused");
            run();
        });
    } catch (const std::system_error& e) {
        LogWarn(VB_HTTP, "HTTP server: no thread to tell refusals in time: %s\n", e.what());
        return false;
    }
    return true;
}

void refusal_log::stop() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::unique_lock lock(m_lock);
    tell(lock);
}

void refusal_log::refused(const std::string& limit, const std::string& address) {
    std::unique_lock lock(m_lock);
    const bool first = m_counted.empty();
    auto at = std::find_if(m_counted.begin(), m_counted.end(), [&](const at_limit& l) { return l.limit == limit; });
    if (at == m_counted.end()) {
        m_counted.push_back({ limit, 0, {}, 0 });
        at = m_counted.end() - 1;
    }
    ++at->count;
    auto named =
        std::find_if(at->named.begin(), at->named.end(), [&](const by_address& a) { return a.address == address; });
    if (named != at->named.end()) {
        ++named->count;
    } else if (at->named.size() < KEPT_ADDRESSES) {
        at->named.push_back({ address, 1 });
    } else {
        // What a flood from many addresses keeps stays bounded.
        ++at->others;
    }
    if (m_thread.joinable()) {
        if (first) {
            m_changed.notify_one();
        }
    } else if (std::chrono::steady_clock::now() >= m_lastTold + m_every) {
        tell(lock);
    }
}

void refusal_log::tell(std::unique_lock<std::mutex>& lock) {
    if (m_counted.empty()) {
        return;
    }
    std::vector<at_limit> counted;
    counted.swap(m_counted);
    m_lastTold = std::chrono::steady_clock::now();
    lock.unlock();
    for (at_limit& l : counted) {
        std::stable_sort(l.named.begin(), l.named.end(),
                         [](const by_address& a, const by_address& b) { return a.count > b.count; });
        std::string from;
        std::size_t named = 0;
        for (const by_address& a : l.named) {
            if (a.address.empty() || named == NAMED_ADDRESSES) {
                l.others += a.count;
                continue;
            }
            from += (from.empty() ? ": " : ", ") + std::to_string(a.count) + " from " + a.address;
            ++named;
        }
        if (l.others > 0 && !from.empty()) {
            from += " and " + std::to_string(l.others) + " from other addresses";
        }
        LogWarn(VB_HTTP, "HTTP server: refused " + std::to_string(l.count) + " " + l.limit + from + "\n");
    }
    lock.lock();
}

void refusal_log::run() {
    std::unique_lock lock(m_lock);
    for (;;) {
        // At rest nothing is counted and the thread sleeps until something is.
        m_changed.wait(lock, [this] { return m_stopping || !m_counted.empty(); });
        if (m_stopping) {
            return;
        }
        const auto due = m_lastTold + m_every;
        if (m_changed.wait_until(lock, due, [this] { return m_stopping; })) {
            return;
        }
        tell(lock);
    }
}

} // namespace httpserver
