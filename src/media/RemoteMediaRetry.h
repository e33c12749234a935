#pragma once

#include <chrono>
#include <string>

// What a remote remembers of the master's media it could not play, so that
// a file it cannot open or start (libvlc broken, the file missing here or
// unreadable) is not tried again at every sync packet: each try may create
// the libvlc instance, on the main loop. The file is tried again when the
// master names another one, when the file here changes (appears, goes, or
// has another size or time), or once a back-off has passed: 5 s, doubled
// after each failed retry up to a minute. Not locked: the caller's.
class RemoteMediaRetry {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds FIRST_BACK_OFF{ 5 };
    static constexpr std::chrono::seconds LONGEST_BACK_OFF{ 60 };

    // Whether to try the master's `name` now; `local` describes the file
    // here that would play it (empty when there is none).
    bool shouldTry(const std::string& name, const std::string& local, Clock::time_point now) const;
    // A try that failed at `now`; true when it is the first for this file
    // as it is (the one to log).
    bool failed(const std::string& name, const std::string& local, Clock::time_point now);
    // The media plays: nothing to hold back any more.
    void succeeded() noexcept { m_failed = false; }
    // The wait before the next try of the file that failed last.
    std::chrono::seconds backOff() const noexcept { return m_backOff; }

private:
    bool sameFile(const std::string& name, const std::string& local) const {
        return m_failed && name == m_name && local == m_local;
    }

    bool m_failed = false;
    std::string m_name;
    std::string m_local;
    Clock::time_point m_retryAt{};
    std::chrono::seconds m_backOff{ 0 };
};
