/*
 * Runs HTTP jobs on one worker thread that the first Queue starts, so callers never wait for a
 * transfer. A job passes from the queue through Run to Perform, which drives the shared curl
 * handle while Write gathers the answer, and a kept outcome then waits for Take. Cancelling works
 * by number: CancelAll raises a threshold, and the worker drops any job below it. A process-wide
 * set of fetchers lets CloseAll cancel them all at shutdown.
 */
#include "DynamicEntryFetcher.h"

#include <set>

#include "ExceptionBoundary.h"
#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"

namespace {

// The longest a worker waits for the socket before it looks at the cancel
// flag again; a cancel wakes it at once anyway.
constexpr int POLL_MS = 1000;

// Every fetcher, for CloseAll.
struct Fetchers {
    // Taken before a fetcher's own m_lock wherever both are held; the opposite order could
    // deadlock Queue against CloseAll.
    std::mutex lock;
    std::set<DynamicEntryFetcher*> all;
    bool closed = false;
};
Fetchers& fetchers() {
    // Never destroyed: the player's playlists (and their fetchers) go
    // during static destruction, in an order this unit cannot know.
    static Fetchers* f = new Fetchers;
    return *f;
}

} // namespace

DynamicEntryFetcher::DynamicEntryFetcher(size_t maxBytes) : m_maxBytes(maxBytes) {
    std::lock_guard<std::mutex> g(fetchers().lock);
    fetchers().all.insert(this);
}

void DynamicEntryFetcher::CloseAll() {
    std::lock_guard<std::mutex> g(fetchers().lock);
    fetchers().closed = true;
    for (DynamicEntryFetcher* f : fetchers().all) {
        f->CancelAll();
    }
}

// Leaving the set first keeps CloseAll from reaching a fetcher that is going. m_stop is set under
// m_lock so the worker cannot miss it between testing its condition and going to sleep, and
// CancelAll breaks off a transfer that would otherwise hold up the join.
DynamicEntryFetcher::~DynamicEntryFetcher() {
    {
        std::lock_guard<std::mutex> g(fetchers().lock);
        fetchers().all.erase(this);
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    CancelAll();
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

unsigned DynamicEntryFetcher::Queue(std::vector<Request> requests, bool keepResult) {
    std::lock_guard<std::mutex> closing(fetchers().lock);
    std::lock_guard<std::mutex> g(m_lock);
    const unsigned id = m_nextJob++;
    if (fetchers().closed) {
        return id; // never answered: the daemon is going
    }
    m_queue.push_back(Job{ id, std::move(requests), keepResult });
    m_outstanding++;
    if (!m_thread.joinable()) {
        m_thread = StartOrdinaryThread([this] { Run(); });
    }
    m_wake.notify_one();
    return id;
}

// Hands an outcome out once. A job still running, cancelled, queued without keepResult or already
// taken gives nullopt alike.
std::optional<DynamicEntryFetcher::Result> DynamicEntryFetcher::Take(unsigned job) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_done.find(job);
    if (it == m_done.end()) {
        return std::nullopt;
    }
    Result r = std::move(it->second);
    m_done.erase(it);
    return r;
}

void DynamicEntryFetcher::CancelAll() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Only the queued jobs are counted out here; Run counts out the one under way. With three
        // outstanding and two queued, one remains until the worker finishes it.
        m_outstanding -= m_queue.size();
        m_queue.clear();
        m_done.clear();
        // With jobs 0 to 2 handed out m_nextJob is 3, so those three count as cancelled while the
        // next job, 3, runs normally.
        m_cancelBefore = m_nextJob;
    }
    if (m_multi) {
        curl_multi_wakeup(m_multi.get());
    }
}

size_t DynamicEntryFetcher::Write(char* data, size_t size, size_t count, void* self) {
    auto* fetcher = static_cast<DynamicEntryFetcher*>(self);
    const size_t bytes = size * count;
    LogDebug(VB_PLAYLIST, "ProcessData( %p, %d, %d)\n", (const void*)data, (int)size, (int)count);
    // A source that sends without end fails the fetch rather than fill memory.
    if (fetcher->m_received.size() + bytes > fetcher->m_maxBytes) {
        // Returning less than was offered makes libcurl abort the transfer with a write error. An
        // answer of exactly m_maxBytes still passes.
        return 0;
    }
    fetcher->m_received.append(data, bytes);
    LogDebug(VB_PLAYLIST, "m_response length: %d\n", (int)fetcher->m_received.size());
    return bytes;
}

void DynamicEntryFetcher::Run() {
    SetThreadName("ZUV-DynFetch");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) {
                return;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        Result result;
        result.ok = true;
        CatchAndLog(VB_PLAYLIST, "Dynamic entry fetch failed", [&] {
            for (const Request& r : job.requests) {
                if (!Perform(job.id, r, result.body)) {
                    result.ok = false;
                    break;
                }
            }
        });
        std::lock_guard<std::mutex> g(m_lock);
        // Tested under the lock CancelAll holds while it clears m_done, so a cancelled job cannot
        // slip its outcome in afterwards.
        if (job.keepResult && !Cancelled(job.id)) {
            m_done[job.id] = std::move(result);
        }
        m_outstanding--;
    }
}

bool DynamicEntryFetcher::Idle() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_outstanding == 0;
}

// Replaces body on success, so a job of several requests ends with the last answer; on failure
// body is left alone.
bool DynamicEntryFetcher::Perform(unsigned job, const Request& request, std::string& body) {
    if (!m_easy || !m_multi || Cancelled(job)) {
        return false;
    }
    m_received.clear();
    CURLcode rc = curl_easy_setopt(m_easy.get(), CURLOPT_URL, request.url.c_str());
    if (rc != CURLE_OK) {
        LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting URL: %s\n", curl_easy_strerror(rc));
        return false;
    }
    if (curl_multi_add_handle(m_multi.get(), m_easy.get()) != CURLM_OK) {
        LogErr(VB_PLAYLIST, "Could not start the request for %s\n", request.url.c_str());
        return false;
    }
    bool cancelled = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    while (!done) {
        if (Cancelled(job)) {
            cancelled = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (!done) {
            curl_multi_poll(m_multi.get(), nullptr, 0, POLL_MS, nullptr);
        }
    }
    // Needed on each way out of the loop: it aborts an unfinished transfer and frees the easy
    // handle to be added again for the next request.
    curl_multi_remove_handle(m_multi.get(), m_easy.get());
    if (cancelled) {
        LogDebug(VB_PLAYLIST, "Request for %s cancelled\n", request.url.c_str());
        return false;
    }
    if (result != CURLE_OK) {
        if (request.fetch) {
            LogErr(VB_PLAYLIST, "curl_easy_perform() failed: %s\n", curl_easy_strerror(result));
        } else {
            LogErr(VB_PLAYLIST, "curl_easy_perform returned an error: %d\n", (int)result);
        }
        return false;
    }
    body = std::move(m_received);
    m_received.clear();
    return true;
}
