#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CurlHandles.h"

// Runs the HTTP requests of a dynamic playlist entry on a thread of its own,
// in the order they were queued, so that a slow or silent source never holds
// the player (and its lock) while it answers. The requests share one easy
// handle, so the source's session cookie goes with each of them.
//
// Queue, Take and CancelAll are called by the playlist's thread; the worker
// only runs transfers. A cancel ends the transfer under way at once.
class DynamicEntryFetcher {
public:
    struct Request {
        std::string url;
        // Which failure line to log: the one of a fetch of entries, or the
        // one of a plug-in's notification.
        bool fetch = true;
    };
    struct Result {
        bool ok = false;
        std::string body; // of the last request
    };

    // Answers longer than maxBytes fail their request.
    explicit DynamicEntryFetcher(size_t maxBytes);
    ~DynamicEntryFetcher();
    DynamicEntryFetcher(const DynamicEntryFetcher&) = delete;
    DynamicEntryFetcher& operator=(const DynamicEntryFetcher&) = delete;

    // The easy handle to configure before the first Queue (null when libcurl
    // could not make one). Its write function must be Write with this object
    // as its data.
    CURL* Handle() const noexcept { return m_easy.get(); }
    static size_t Write(char* data, size_t size, size_t count, void* self);

    // Queues a job: its requests run in order and the first failure ends it.
    // With keepResult the outcome waits for Take. Returns the job's number.
    unsigned Queue(std::vector<Request> requests, bool keepResult);
    // The outcome of a job queued with keepResult, once it has ended.
    std::optional<Result> Take(unsigned job);
    // Drops the queued jobs and aborts the one under way; none of them
    // leaves an outcome.
    void CancelAll();
    // No job queued or under way.
    bool Idle();

    // At shutdown, before libcurl goes: cancels every fetcher's jobs, and
    // no fetcher takes new ones.
    static void CloseAll();

private:
    void Run();
    bool Perform(unsigned job, const Request& request, std::string& body);
    bool Cancelled(unsigned job) const noexcept { return job < m_cancelBefore.load(); }

    struct Job {
        unsigned id;
        std::vector<Request> requests;
        bool keepResult;
    };

    const size_t m_maxBytes;
    CurlEasy m_easy;
    CurlMulti m_multi;
    std::string m_received; // the transfer under way (worker only)

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::map<unsigned, Result> m_done;
    unsigned m_nextJob = 0;
    size_t m_outstanding = 0; // jobs queued or under way
    bool m_stop = false;
    std::atomic<unsigned> m_cancelBefore{ 0 };
    std::thread m_thread; // started by the first Queue
};
