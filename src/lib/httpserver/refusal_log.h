#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httpserver {

// Counts what the server refuses (connections beyond a limit, requests it
// has no room for) and tells it in the log at most once a second, a line
// for each limit with the addresses it refused: a flood of refusals costs
// the log a few lines, not one each. The first refusal after a quiet second
// is told at once.
class refusal_log {
public:
    // Addresses counted apart in a second (those beyond are summed), and
    // the most refused of them, which a line names; it sums the others.
    static constexpr std::size_t KEPT_ADDRESSES = 64;
    static constexpr std::size_t NAMED_ADDRESSES = 16;
    static constexpr std::chrono::seconds TELL_EVERY{ 1 };

    // Tells at most once in `every`.
    explicit refusal_log(std::chrono::milliseconds every = TELL_EVERY) noexcept : m_every(every) {}
    ~refusal_log();
    refusal_log(const refusal_log&) = delete;
    refusal_log& operator=(const refusal_log&) = delete;

    // Starts the thread that tells the refusals in time. Without it (false:
    // no thread could be started) a refusal tells those counted before it
    // when their second has passed.
    bool start();
    // Tells what is counted and ends the thread. Idempotent.
    void stop();

    // One refusal at the limit, which is worded as the line says it
    // ("connection(s) at the limit of 64 connections from one address"), of
    // a client at the address ("" when it is not known). Any thread; never
    // waits on anything but the count's lock.
    void refused(const std::string& limit, const std::string& address);

private:
    struct by_address {
        std::string address;
        std::size_t count = 0;
    };
    struct at_limit {
        std::string limit;
        std::size_t count = 0;
        std::vector<by_address> named;
        std::size_t others = 0;
    };

    // Takes what is counted (the lock held) and tells it (not held).
    void tell(std::unique_lock<std::mutex>& lock);
    void run();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<at_limit> m_counted;
    const std::chrono::milliseconds m_every;
    // Long ago: the first refusal is told at once.
    std::chrono::steady_clock::time_point m_lastTold = std::chrono::steady_clock::now() - std::chrono::hours(24 * 365);
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace httpserver
