#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// What became of the commands one trigger of a preset (or of a slot) asked
// for. The preset thread reports each command as it runs; a caller that
// answers for the trigger (the command API, the command socket) waits until
// it is known whether any of them did something, so that a preset that can
// do nothing is not answered as triggered.
class PresetOutcome {
public:
    // How long an answer waits for that; after it the trigger counts as
    // done. Below the command API's own wait of a second, so that a preset
    // whose first command takes long is answered as triggered, not as timed
    // out.
    static constexpr std::chrono::milliseconds ANSWER_WAIT{ 900 };

    explicit PresetOutcome(std::size_t commands) : m_pending(commands) {}
    PresetOutcome(const PresetOutcome&) = delete;
    PresetOutcome& operator=(const PresetOutcome&) = delete;

    // Any thread: one command ran, or could not run (why names the entry).
    void Ran();
    void Failed(const std::string& why);

    // One command ran, or every one failed.
    bool Decided() const;
    // Waits up to the limit for Decided; its value.
    bool WaitDecided(std::chrono::milliseconds limit) const;
    // For a caller that must not wait (the main loop): true when decided;
    // otherwise the main loop is woken once it is.
    bool DecidedElseWakeMainLoop();
    // Decided, and no command ran.
    bool NothingRan() const;
    // The failures so far, "; " between them (the first ten, then a count).
    std::string Failures() const;

private:
    bool decided() const noexcept { return m_anyRan || m_pending == 0; }
    void reported(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_signal;
    std::size_t m_pending; // commands not reported yet
    bool m_anyRan = false;
    std::vector<std::string> m_failures;
    std::size_t m_failureCount = 0;
    bool m_wakeMainLoop = false;
};
