#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "CurlHandles.h"

// Page fetches of many addresses at once through one multi handle, for the
// discovery of players and controllers. Transfers have short time-outs, at
// most the given number run at a time (the rest wait in order), and an answer
// larger than the size limit is cut off and counts as a failure: a show
// network may hold anything, and no answer may hold up the main loop. With a
// deadline every fetch, running or still waiting, has ended by then, however
// many there are.
class HTTPProbe {
public:
    struct Result {
        std::string address;
        CURLcode code = CURLE_OK;
        long status = 0; // 0 when the answer had no status line
    };
    // Receives every block of an answer as it arrives.
    using Sink = std::function<void(const std::string& address, const uint8_t* data, size_t count)>;

    static constexpr size_t MAX_PARALLEL = 64;
    static constexpr size_t MAX_ANSWER_BYTES = 256 * 1024;
    static constexpr long CONNECT_TIMEOUT_MS = 1000;
    static constexpr long TOTAL_TIMEOUT_MS = 5000;

    // How many fetches may run at once (one descriptor each) and still leave
    // the rest of the process the descriptors it needs: the room below the
    // soft limit of open descriptors, less a quarter of that limit (at least
    // DESCRIPTOR_RESERVE). At least 1.
    static constexpr size_t DESCRIPTOR_RESERVE = 64;
    static size_t DescriptorRoom();

    explicit HTTPProbe(Sink sink, size_t maxParallel = MAX_PARALLEL, size_t maxAnswerBytes = MAX_ANSWER_BYTES);
    ~HTTPProbe();
    HTTPProbe(const HTTPProbe&) = delete;
    HTTPProbe& operator=(const HTTPProbe&) = delete;

    // Queues a GET of the URL, reported under the address.
    void add(const std::string& address, const std::string& url);
    // Every fetch ends by the time (MonotonicMS): those started later get
    // only the time left, and at the first drive() from then on the running
    // ones are ended and the waiting ones dropped, all as timed out.
    void endBy(int64_t deadlineMS) noexcept { m_deadlineMS = deadlineMS; }
    // Fetches the deadline dropped before they started.
    size_t expired() const noexcept { return m_expired; }
    // Starts queued transfers, drives the running ones without blocking and
    // returns those that ended, in the order they ended.
    std::vector<Result> drive();
    // Waits up to the time (never past the deadline) for activity on the
    // transfers; false when the wait itself failed (the code is logged by
    // the caller).
    bool wait(int ms, CURLMcode* failure = nullptr);
    // Nothing queued or running.
    bool idle() const noexcept { return m_queue.empty() && m_running.empty(); }

private:
    struct Transfer {
        HTTPProbe* probe = nullptr;
        std::string address;
        size_t received = 0;
        CurlEasy curl;
    };
    static size_t write(char* data, size_t size, size_t count, void* user);
    bool start(std::unique_ptr<Transfer> transfer, const std::string& url, long totalMS);
    void startQueued(std::vector<Result>& done);
    void readFinished(std::vector<Result>& done);
    // Takes a running transfer off the multi handle with the outcome.
    Result finish(CURL* handle, CURLcode code);
    void expire(std::vector<Result>& done);
    // Milliseconds to the deadline (0 once it passed); -1 without one.
    int64_t msLeft() const noexcept;

    Sink m_sink;
    size_t m_maxParallel;
    size_t m_maxAnswerBytes;
    std::string m_userAgent;
    CurlMulti m_multi;
    std::deque<std::pair<std::string, std::string>> m_queue; // address, URL
    std::map<CURL*, std::unique_ptr<Transfer>> m_running;
    int64_t m_deadlineMS = -1;
    size_t m_expired = 0;
};
