/*
 * Queues HTTP requests and runs them over one shared libcurl multi handle. add and doBlocking both
 * build an easy handle with createCurl and pass it to addCURL, which only parks it in m_pending;
 * drive moves it into the multi handle, collects what has finished and runs the completions.
 * m_lock guards the queues and flags, while m_driving reserves the multi handle for one thread
 * even when the lock is released. Blocking callers either drive or sleep on m_driverDone until the
 * driver leaves.
 */
#include "CurlManager.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ExceptionBoundary.h"
#include "MainLoopWake.h"
#include "common.h"
#include "commonHttp.h"
#include "log.h"
#include "version.h"

CurlManager CurlManager::INSTANCE;

namespace {

size_t writeResponse(char* data, size_t size, size_t count, void* userp) {
    auto* pd = static_cast<CurlManager::CurlPrivateData*>(userp);
    const size_t n = size * count;
    if (pd->response.size() + n > HTTP_ANSWER_LIMIT) {
        pd->tooLong = true;
        return 0; // ends the transfer with a write error
    }
    pd->response.insert(pd->response.end(), data, data + n);
    return n;
}

// Hands out the body in pieces and returns 0 once it is used up: for a 20000-byte body and a
// 16384-byte buffer, the calls give 16384, 3616, then 0.
size_t readUpload(char* buffer, size_t size, size_t count, void* userp) {
    auto* pd = static_cast<CurlManager::CurlPrivateData*>(userp);
    if (!pd->upload || pd->uploadPosition >= pd->upload->size()) {
        return 0;
    }
    const size_t n = std::min(size * count, pd->upload->size() - pd->uploadPosition);
    memcpy(buffer, pd->upload->data() + pd->uploadPosition, n);
    pd->uploadPosition += n;
    return n;
}

CurlManager::CurlPrivateData* privateDataOf(CURL* curl) {
    char* p = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &p);
    return reinterpret_cast<CurlManager::CurlPrivateData*>(p);
}

// An answer cut off at the limit counts as no answer.
int responseCodeOf(CURL* curl) {
    CurlManager::CurlPrivateData* pd = privateDataOf(curl);
    // The status line comes before the body, so libcurl may well hold a 200 here; tooLong
    // overrides it.
    if (pd && pd->tooLong) {
        return 0;
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

} // namespace

CurlManager::CurlManager() : m_userAgent(std::string("ZUV/") + getZUVVersionTriplet()) {
}

CurlManager::~CurlManager() {
    Cleanup();
}

void CurlManager::Cleanup() {
    std::unique_lock<std::mutex> lock(m_lock);
    // A thread driving the multi handle owns it: wake it from its wait and
    // keep every driver out until the requests are gone.
    m_cleaning = true;
    if (m_multi) {
        curl_multi_wakeup(m_multi->get());
    }
    m_driverDone.wait(lock, [this] { return !m_driving; });
    // An easy handle must leave the multi handle before it is freed. Requests in m_pending were
    // never added, and those a driver has already taken out to complete are in neither list; that
    // driver counts them down itself.
    for (auto& info : m_curls) {
        curl_multi_remove_handle(m_multi->get(), info->curl.get());
    }
    m_numCurls.fetch_sub(static_cast<int>(m_curls.size() + m_pending.size()), std::memory_order_acq_rel);
    m_curls.clear();
    m_pending.clear();
    m_multi.reset();
    ++m_generation;
    m_cleaning = false;
    m_driverDone.notify_all();
}

std::string CurlManager::getHost(const std::string& url) {
    size_t start = url.find("://");
    start = (start == std::string::npos) ? 0 : start + 3;
    const size_t end = url.find('/', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

CurlManager::HostData CurlManager::getHostData(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_hostsLock);
    // Returns a copy, so it can be used after the lock is released. An unknown host gets an empty
    // entry, which createCurl reads as no login.
    return m_hosts[host];
}

void CurlManager::setHostUsernamePassword(const std::string& host, const std::string& username,
                                          const std::string& password) {
    std::lock_guard<std::mutex> lock(m_hostsLock);
    // The host must be spelled as getHost returns it, port included, or createCurl will not find
    // the entry. Requests already created keep the login they had.
    HostData& hd = m_hosts[host];
    hd.username = username;
    hd.password = password;
}

// Sets the options that all requests share. On failure the returned handle is empty and data stays
// unset, so callers must test the handle before touching data.
CurlEasy CurlManager::createCurl(const std::string& url, std::unique_ptr<CurlPrivateData>& data, bool upload) {
    const std::string host = getHost(url);
    const HostData hd = getHostData(host);

    CurlEasy curl;
    if (!curl) {
        return curl;
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, m_userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, DEFAULT_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Any thread may drive the transfers, so libcurl must not use signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_UPKEEP_INTERVAL_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeResponse);

    data = std::make_unique<CurlPrivateData>();
    data->host = host;
    // These options keep raw pointers into *data. Moving the unique_ptr later leaves the object
    // where it is, so the pointers hold, but data must last as long as the transfer.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, data->errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, data.get());
    curl_easy_setopt(c, CURLOPT_PRIVATE, data.get());

    if (!hd.username.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, hd.username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, hd.password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NEGOTIATE);
    }
    if (upload) {
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
        curl_easy_setopt(c, CURLOPT_READDATA, data.get());
    }
    return curl;
}

uint64_t CurlManager::addCURL(const std::string& url, CurlEasy curl, std::unique_ptr<CurlPrivateData> data,
                              const std::function<void(CURL*)>& callback) {
    auto info = std::make_unique<CurlInfo>();
    info->host = data ? data->host : getHost(url);
    info->url = url;
    info->curl = std::move(curl);
    info->data = std::move(data);
    info->callback = callback;

    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_multi) {
        m_multi = std::make_unique<CurlMulti>();
        curl_multi_setopt(m_multi->get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    }
    // Parked rather than added here, because a driver may be inside curl_multi_poll without the
    // lock, and two threads must not use a multi handle at once; curl_multi_wakeup is the
    // exception.
    m_pending.push_back(std::move(info));
    m_numCurls.fetch_add(1, std::memory_order_acq_rel);
    // A driver waiting on the multi handle (with the lock released) picks the
    // request up at once.
    curl_multi_wakeup(m_multi->get());
    // The main loop drives requests only while some are queued, and may be
    // asleep until its next deadline.
    MainLoopWake::Wake();
    // Read under the same lock as the push, so a Cleanup after this point shows as a different
    // number.
    return m_generation;
}

// Needs m_multi to exist. The lock is held again on return but may have been released in between,
// so callers must recheck shared state.
void CurlManager::drive(std::unique_lock<std::mutex>& lock, bool wait) {
    m_driving = true;
    CURLM* multi = m_multi->get();
    auto addPending = [&] {
        for (auto& info : m_pending) {
            curl_multi_add_handle(multi, info->curl.get());
            m_curls.push_back(std::move(info));
        }
        m_pending.clear();
    };
    addPending();
    int running = 0;
    curl_multi_perform(multi, &running);
    // With three requests added and three still running there is nothing to collect, so it may
    // wait; with two running the wait is skipped and the finished one is handled at once.
    if (wait && static_cast<size_t>(running) == m_curls.size()) {
        // Nothing finished yet: wait for activity. Other threads only queue
        // (and wake us) while m_driving is set, so the lock can be released.
        lock.unlock();
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        lock.lock();
        addPending();
        curl_multi_perform(multi, &running);
    }

    std::vector<std::unique_ptr<CurlInfo>> finished;
    if (static_cast<size_t>(running) != m_curls.size()) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            // Copied out first: msg is no longer valid once the handle is removed.
            CURL* easy = msg->easy_handle;
            curl_multi_remove_handle(multi, easy);
            auto it =
                std::find_if(m_curls.begin(), m_curls.end(), [easy](const auto& i) { return i->curl.get() == easy; });
            if (it != m_curls.end()) {
                finished.push_back(std::move(*it));
                m_curls.erase(it);
            }
        }
    }
    // Given up before the completions run, so that another thread, or a completion that makes a
    // blocking request of its own, can drive meanwhile.
    m_driving = false;
    m_driverDone.notify_all();

    if (finished.empty()) {
        return;
    }
    // Completions may queue new requests or take m_lock themselves, which would deadlock if it
    // were still held.
    lock.unlock();
    for (auto& info : finished) {
        CatchAndLog(
            VB_HTTP, [&] { return "Error completing request to " + info->url; },
            [&] {
                if (info->callback) {
                    info->callback(info->curl.get());
                }
            });
        // Counted down only after the completion, so that a caller that sees
        // no requests remaining knows every completion has run.
        info.reset();
        m_numCurls.fetch_sub(1, std::memory_order_acq_rel);
    }
    lock.lock();
    m_driverDone.notify_all();
}

bool CurlManager::doProcessCurls() {
    std::unique_lock<std::mutex> lock(m_lock);
    // m_multi is empty before the first request and after Cleanup. Requests whose completions are
    // still running on another thread count in the result.
    if (m_multi && !m_driving && !m_cleaning) {
        drive(lock, false);
    }
    return m_numCurls.load(std::memory_order_acquire) > 0;
}

void CurlManager::add(const std::string& url, const std::string& method, const std::string& body,
                      const std::list<std::string>& extraHeaders, const Completion& callback, long timeoutMS) {
    std::unique_ptr<CurlPrivateData> data;
    CurlEasy curl = createCurl(url, data, false);
    if (!curl) {
        LogErr(VB_HTTP, "Unable to create curl instance for %s\n", url.c_str());
        // Runs on the caller's thread before add returns, so a caller must be ready for its
        // callback at once.
        if (callback) {
            callback(0, std::string());
        }
        return;
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMS);
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (method == "PUT" || method == "DELETE" || method == "PATCH") {
        // Replaces only the verb; the body options below would otherwise make the request a POST.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // An empty POST or PUT still sets a body of length 0, while an empty DELETE or PATCH sets
    // none.
    if (method == "POST" || method == "PUT" || ((method == "DELETE" || method == "PATCH") && !body.empty())) {
        // The size goes first: COPYPOSTFIELDS copies that many bytes, so a zero byte inside the
        // body does not cut it short.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    for (const auto& h : extraHeaders) {
        data->headers.append(h);
    }
    if (!data->headers.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, data->headers.get());
    }
    addCURL(url, std::move(curl), std::move(data), [callback](CURL* easy) {
        CurlPrivateData* pd = privateDataOf(easy);
        const int code = responseCodeOf(easy);
        pd->headers.clear();
        const std::string response = code ? std::string(pd->response.begin(), pd->response.end()) : std::string();
        if (callback) {
            callback(code, response);
        }
    });
}

void CurlManager::addGet(const std::string& url, const Completion& callback) {
    add(url, "GET", "", {}, callback);
}

void CurlManager::addPost(const std::string& url, const std::string& body, const std::string& contentType,
                          const Completion& callback) {
    add(url, "POST", body, { "Content-Type: " + contentType }, callback);
}

void CurlManager::addPut(const std::string& url, const std::string& body, const std::string& contentType,
                         const Completion& callback) {
    add(url, "PUT", body, { "Content-Type: " + contentType }, callback);
}

// Queues the request like any other, then drives the multi handle or waits for whoever does. The
// body is read in place, not copied, so it must stay unchanged until this returns.
std::string CurlManager::doBlocking(const std::string& url, const std::string& method, const std::string& contentType,
                                    const std::vector<uint8_t>* body, int& responseCode) {
    std::unique_ptr<CurlPrivateData> data;
    CurlEasy curl = createCurl(url, data, body != nullptr);
    if (!curl) {
        responseCode = 0;
        return "Unable to create curl instance";
    }
    CURL* c = curl.get();
    if (body) {
        data->upload = body;
        data->headers.append("Content-Type: " + contentType);
        data->headers.append("Content-Length: " + std::to_string(body->size()));
        // Small bodies go at once; waiting for "100 Continue" only adds a delay.
        data->headers.append("Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, data->headers.get());
        // Either way the bytes come from readUpload, as no post fields are set; the two verbs
        // differ in how the length is given.
        if (method == "PUT") {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
    }

    bool done = false;
    std::string result;
    int code = 0;
    const uint64_t generation = addCURL(url, std::move(curl), std::move(data), [&](CURL* easy) {
        CurlPrivateData* pd = privateDataOf(easy);
        code = responseCodeOf(easy);
        result = code ? std::string(pd->response.begin(), pd->response.end())
                      : (pd->tooLong ? std::string("Answer too long") : std::string(pd->errorBuffer));
        // drive has released m_lock by now. Setting done under it keeps the waiting thread from
        // missing the change between its test and its sleep.
        std::lock_guard<std::mutex> lock(m_lock);
        done = true;
        m_driverDone.notify_all();
    });

    std::unique_lock<std::mutex> lock(m_lock);
    while (!done) {
        if (m_generation != generation) {
            // Dropped by Cleanup: the completion never runs.
            responseCode = 0;
            return "Request cancelled";
        }
        if (m_driving || m_cleaning) {
            // If the driver leaves without finishing this request, the loop comes round and this
            // thread takes over the driving.
            m_driverDone.wait(lock, [&] { return done || m_generation != generation || (!m_driving && !m_cleaning); });
            continue;
        }
        // m_multi exists here: only Cleanup drops it, and that changes m_generation. The pass may
        // also run the completions of other requests on this thread.
        drive(lock, true);
    }
    responseCode = code;
    return result;
}

std::string CurlManager::doGet(const std::string& url, int& responseCode) {
    return doBlocking(url, "GET", "", nullptr, responseCode);
}

std::string CurlManager::doPost(const std::string& url, const std::string& contentType,
                                const std::vector<uint8_t>& data, int& responseCode) {
    return doBlocking(url, "POST", contentType, &data, responseCode);
}

std::string CurlManager::doPut(const std::string& url, const std::string& contentType, const std::vector<uint8_t>& data,
                               int& responseCode) {
    return doBlocking(url, "PUT", contentType, &data, responseCode);
}
