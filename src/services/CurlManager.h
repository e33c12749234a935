#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "CurlHandles.h"

// Asynchronous HTTP requests for the main loop: requests share one multi
// handle, the main loop drives them with doProcessCurls and their completions
// run on the thread that drives them. The blocking calls drive the same multi
// handle until their own request is done, waiting on it rather than spinning.
//
// Only one thread drives the multi handle at a time. The main loop's call
// never waits for another driver: it returns at once and leaves the work to
// the thread that is driving.
class CurlManager {
public:
    static CurlManager INSTANCE;

    CurlManager();
    ~CurlManager();
    CurlManager(const CurlManager&) = delete;
    CurlManager& operator=(const CurlManager&) = delete;

    // The response code is 0 when no response was received.
    using Completion = std::function<void(int responseCode, const std::string& response)>;

    // How long a request may take in all, unless its caller says otherwise.
    static constexpr long DEFAULT_TIMEOUT_MS = 10000;

    // method: "GET", "POST", "PUT", "DELETE" or "PATCH"; all but GET send the
    // body. The request fails (code 0) once it has taken timeoutMS.
    void add(const std::string& url, const std::string& method, const std::string& body,
             const std::list<std::string>& extraHeaders, const Completion& callback,
             long timeoutMS = DEFAULT_TIMEOUT_MS);
    void addGet(const std::string& url, const Completion& callback);
    void addPost(const std::string& url, const std::string& body, const std::string& contentType,
                 const Completion& callback);
    void addPut(const std::string& url, const std::string& body, const std::string& contentType,
                const Completion& callback);

    // Advances the transfers without blocking and completes finished ones;
    // true while requests remain queued.
    bool doProcessCurls();

    // Requests queued and not yet completed; the main loop reads it on every pass.
    int numCurls() const noexcept { return m_numCurls.load(std::memory_order_acquire); }

    // The body, or libcurl's error text when no response came (code 0).
    std::string doGet(const std::string& url, int& responseCode);
    std::string doPost(const std::string& url, const std::string& contentType, const std::vector<uint8_t>& data,
                       int& responseCode);
    std::string doPut(const std::string& url, const std::string& contentType, const std::vector<uint8_t>& data,
                      int& responseCode);

    void setHostUsernamePassword(const std::string& host, const std::string& username, const std::string& password);

    // Drops every queued request without completing it and releases the
    // multi handle. The daemon calls it at shutdown before libcurl's global
    // clean-up, after which no libcurl call may be made; a later request
    // starts afresh.
    void Cleanup();

    // The text after "://" up to the next "/"; the port stays. A URL without
    // a scheme is read from its start.
    static std::string getHost(const std::string& url);

    class CurlPrivateData {
    public:
        virtual ~CurlPrivateData() {}

        std::string host;
        std::vector<uint8_t> response;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        const std::vector<uint8_t>* upload = nullptr;
        size_t uploadPosition = 0;
        CurlHeaderList headers;
        // The answer passed HTTP_ANSWER_LIMIT and was cut off: the request
        // counts as failed (code 0, no body).
        bool tooLong = false;
    };

    class HostData {
    public:
        std::string username;
        std::string password;
    };

private:
    class CurlInfo {
    public:
        std::string host;
        std::string url;
        CurlEasy curl;
        std::unique_ptr<CurlPrivateData> data;
        std::function<void(CURL*)> callback;
    };

    HostData getHostData(const std::string& host);
    CurlEasy createCurl(const std::string& url, std::unique_ptr<CurlPrivateData>& data, bool upload);
    // Queues the request; the result is the generation it was queued in.
    uint64_t addCURL(const std::string& url, CurlEasy curl, std::unique_ptr<CurlPrivateData> data,
                     const std::function<void(CURL*)>& callback);
    std::string doBlocking(const std::string& url, const std::string& method, const std::string& contentType,
                           const std::vector<uint8_t>* data, int& responseCode);

    // One pass over the multi handle; called with m_lock held and m_driving
    // clear. Completions run with the lock released. With wait set, the
    // pass first waits (at most a second) for activity on the transfers.
    void drive(std::unique_lock<std::mutex>& lock, bool wait);

    std::unique_ptr<CurlMulti> m_multi;
    std::atomic<int> m_numCurls{ 0 };
    std::vector<std::unique_ptr<CurlInfo>> m_curls;   // in the multi handle
    std::vector<std::unique_ptr<CurlInfo>> m_pending; // queued, not yet added
    std::mutex m_lock;
    std::condition_variable m_driverDone;
    bool m_driving = false;    // owns the multi handle; guarded by m_lock
    uint64_t m_generation = 0; // counts Cleanup calls; guarded by m_lock
    bool m_cleaning = false;   // Cleanup waits for the driver; guarded by m_lock

    std::mutex m_hostsLock;
    std::map<std::string, HostData> m_hosts;

    std::string m_userAgent;
};
