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
// most a fixed number run at a time (the rest wait in order), and an answer
// larger than the size limit is cut off and counts as a failure: a show
// network may hold anything, and no answer may hold up the main loop.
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

    explicit HTTPProbe(Sink sink, size_t maxParallel = MAX_PARALLEL, size_t maxAnswerBytes = MAX_ANSWER_BYTES);
    ~HTTPProbe();
    HTTPProbe(const HTTPProbe&) = delete;
    HTTPProbe& operator=(const HTTPProbe&) = delete;

    // Queues a GET of the URL, reported under the address.
    void add(const std::string& address, const std::string& url);
    // Starts queued transfers, drives the running ones without blocking and
    // returns those that ended, in the order they ended.
    std::vector<Result> drive();
    // Waits up to the time for activity on the transfers; false when the
    // wait itself failed (the code is logged by the caller).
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
    void start(std::unique_ptr<Transfer> transfer, const std::string& url);

    Sink m_sink;
    size_t m_maxParallel;
    size_t m_maxAnswerBytes;
    std::string m_userAgent;
    CurlMulti m_multi;
    std::deque<std::pair<std::string, std::string>> m_queue; // address, URL
    std::map<CURL*, std::unique_ptr<Transfer>> m_running;
};
