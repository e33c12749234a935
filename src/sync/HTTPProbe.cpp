/*
 * Fetches many URLs in parallel over one libcurl multi handle and passes the answers' bytes to a
 * sink as they arrive. add() queues, and the caller then alternates drive(), which starts queued
 * requests, collects finished ones and applies the deadline, with wait(), which sleeps until there
 * is activity. A request moves from m_queue to m_running and leaves as a Result; m_running owns
 * the transfer meanwhile. The body goes to the sink alone, while a Result carries the address, the
 * curl code and the HTTP status.
 */
#include "HTTPProbe.h"

#include <algorithm>
#include <cstdint>

#include "DescriptorLimit.h"
#include "MonotonicTime.h"
#include "log.h"
#include "version.h"

// Zero parallel transfers would keep startQueued() from ever starting anything, so it counts as
// one.
HTTPProbe::HTTPProbe(Sink sink, size_t maxParallel, size_t maxAnswerBytes) :
    m_sink(std::move(sink)),
    m_maxParallel(maxParallel ? maxParallel : 1),
    m_maxAnswerBytes(maxAnswerBytes),
    m_userAgent(std::string("ZUV/") + getZUVVersionTriplet()) {
}

// libcurl wants an easy handle taken out of its multi handle before it is cleaned up, so the
// handles are removed first and the transfers destroyed after.
HTTPProbe::~HTTPProbe() {
    for (auto& [handle, transfer] : m_running) {
        if (m_multi) {
            curl_multi_remove_handle(m_multi.get(), handle);
        }
    }
    m_running.clear();
}

void HTTPProbe::add(const std::string& address, const std::string& url) {
    m_queue.emplace_back(address, url);
}

size_t HTTPProbe::write(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    LogExcess(VB_SYNC, "write_data(%p, %d, %d, %p)\n", (void*)data, (int)size, (int)count, user);
    // The limit covers the sum of all chunks, and the sink has already had the earlier ones: with
    // a limit of 1000 and 900 received, a chunk of 200 is refused, but the 900 bytes stay
    // delivered.
    if (transfer->received + bytes > transfer->probe->m_maxAnswerBytes) {
        LogDebug(VB_SYNC, "Answer from %s is larger than %d bytes, dropped\n", transfer->address.c_str(),
                 (int)transfer->probe->m_maxAnswerBytes);
        return 0; // ends the transfer with a write error
    }
    transfer->received += bytes;
    transfer->probe->m_sink(transfer->address, reinterpret_cast<const uint8_t*>(data), bytes);
    return bytes;
}

bool HTTPProbe::start(std::unique_ptr<Transfer> transfer, const std::string& url, long totalMS) {
    CURL* c = transfer->curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // totalMS must be above zero, since libcurl reads a zero timeout as its default instead of "at
    // once"; startQueued() returns before it could pass zero.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(CONNECT_TIMEOUT_MS, totalMS));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMS);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, m_userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_TCP_FASTOPEN, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP09_ALLOWED, 1L);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    // The raw pointer stays valid when the unique_ptr moves into m_running below, because the
    // Transfer itself does not move. If adding the handle fails, the transfer is destroyed on
    // return.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer.get());
    if (curl_multi_add_handle(m_multi.get(), c) != CURLM_OK) {
        return false;
    }
    m_running.emplace(c, std::move(transfer));
    return true;
}

// -1 means no deadline and 0 a deadline reached; callers rely on the difference, so a passed
// deadline is clamped to 0.
int64_t HTTPProbe::msLeft() const noexcept {
    if (m_deadlineMS < 0) {
        return -1;
    }
    return std::max<int64_t>(0, m_deadlineMS - MonotonicMS());
}

void HTTPProbe::startQueued(std::vector<Result>& done) {
    while (!m_queue.empty() && m_running.size() < m_maxParallel) {
        const int64_t left = msLeft();
        if (left == 0) {
            return; // expire() drops the rest
        }
        auto [address, url] = std::move(m_queue.front());
        m_queue.pop_front();
        auto transfer = std::make_unique<Transfer>();
        transfer->probe = this;
        transfer->address = address;
        const long totalMS = left < 0 ? TOTAL_TIMEOUT_MS : (long)std::min<int64_t>(left, TOTAL_TIMEOUT_MS);
        // The tests run left to right, so start() meets valid handles. A failed start takes no
        // slot, and the loop goes on to the next request; address is a separate copy because the
        // transfer has been given away.
        if (!transfer->curl || !m_multi || !start(std::move(transfer), url, totalMS)) {
            done.push_back({ address, CURLE_FAILED_INIT, 0 });
        }
    }
}

// The handle must be in m_running. The status is read and the handle removed from the multi before
// erase() destroys the transfer that owns it.
HTTPProbe::Result HTTPProbe::finish(CURL* handle, CURLcode code) {
    Result r;
    r.code = code;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &r.status);
    curl_multi_remove_handle(m_multi.get(), handle);
    auto it = m_running.find(handle);
    r.address = it->second->address;
    m_running.erase(it);
    return r;
}

void HTTPProbe::readFinished(std::vector<Result>& done) {
    if (!m_multi || m_running.empty()) {
        return;
    }
    int running = 0;
    curl_multi_perform(m_multi.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &left)) {
        // Removing a handle invalidates its message, so finish() gets the handle and result by
        // value and msg is not touched afterwards.
        if (msg->msg == CURLMSG_DONE && m_running.count(msg->easy_handle)) {
            done.push_back(finish(msg->easy_handle, msg->data.result));
        }
    }
}

// Ends running transfers first, then the queue; m_expired counts just the requests that were never
// started.
void HTTPProbe::expire(std::vector<Result>& done) {
    while (!m_running.empty()) {
        done.push_back(finish(m_running.begin()->first, CURLE_OPERATION_TIMEDOUT));
    }
    for (const auto& [address, url] : m_queue) {
        done.push_back({ address, CURLE_OPERATION_TIMEDOUT, 0 });
        ++m_expired;
    }
    m_queue.clear();
}

// Finished transfers are read before the deadline is applied, so one that completed in time keeps
// its own result. Slots freed here are filled by the next call.
std::vector<HTTPProbe::Result> HTTPProbe::drive() {
    std::vector<Result> done;
    startQueued(done);
    readFinished(done);
    if (msLeft() == 0) {
        expire(done);
    }
    return done;
}

bool HTTPProbe::wait(int ms, CURLMcode* failure) {
    if (!m_multi || m_running.empty()) {
        return true;
    }
    // Never sleeps past the deadline: asked for 1000 ms with 300 left, it waits at most 300, so
    // the next drive() can expire on time.
    if (const int64_t left = msLeft(); left >= 0) {
        ms = (int)std::min<int64_t>(ms, left);
    }
    const CURLMcode rc = curl_multi_wait(m_multi.get(), nullptr, 0, ms, nullptr);
    if (failure) {
        *failure = rc;
    }
    return rc == CURLM_OK;
}

size_t HTTPProbe::DescriptorRoom() {
    DescriptorUse use;
    if (!ReadDescriptorUse(use)) {
        return MAX_PARALLEL;
    }
    if (use.limit == SIZE_MAX) {
        return SIZE_MAX;
    }
    // At least a quarter of the limit stays free for the rest of the process. With a limit of
    // 1024, 100 open and a reserve of 256, the room is 668. Comparing before subtracting avoids
    // unsigned wraparound, and the minimum of 1 still lets probing advance.
    const size_t reserve = std::max(DESCRIPTOR_RESERVE, use.limit / 4);
    return use.limit > use.open + reserve ? use.limit - use.open - reserve : 1;
}
