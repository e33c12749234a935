// Blocking HTTP requests through libcurl.
#include "commonHttp.h"

#include <atomic>
#include <cstring>

#include "CurlHandles.h"
#include "common.h"
#include "log.h"
#include "version.h"

namespace {

// Bumped by AbortHttpTransfers: a transfer started under an older value ends.
std::atomic<unsigned> s_abortGeneration{ 0 };

// What the libcurl callbacks need to know about one request. It lives on the stack of urlHelper,
// which is enough because curl_easy_perform does not return before the transfer is over.
// generation is the value of s_abortGeneration at the start, and tooLong tells an oversized answer
// from other write errors.
struct Transfer {
    std::string* answer;
    size_t limit;
    unsigned generation;
    bool tooLong = false;
};

// Refuses the whole chunk that would pass the limit: with a limit of 100 and 90 bytes held, a
// chunk of 10 is kept and one of 11 ends the transfer.
size_t appendToString(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * count;
    if (t->answer->size() + n > t->limit) {
        t->tooLong = true;
        return 0; // ends the transfer with a write error
    }
    t->answer->append(data, n);
    return n;
}

// Called at least once a second, also while nothing arrives.
int checkAbort(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(userp)->generation != s_abortGeneration.load() ? 1 : 0;
}

} // namespace

// Ends the requests under way but not later ones. A request started at generation 4 sees 5 at its
// next progress call and stops; one started afterwards stores 5 and runs on.
void AbortHttpTransfers() {
    s_abortGeneration.fetch_add(1);
}

// Makes one request and blocks until it ends. True means that an answer arrived, whatever its HTTP
// status, so a 404 is a success here; a caller that cares reads httpStatus, which stays 0 on
// failure. failure, when given, receives the reason, or an empty text on success.
bool urlHelper(const std::string& method, const std::string& url, const std::string& data, std::string& resp,
               const std::vector<std::string>& extraHeaders, unsigned int timeout, long* httpStatus, size_t maxAnswer,
               std::string* failure) {
    resp.clear();
    Transfer transfer{ &resp, maxAnswer, s_abortGeneration.load() };
    if (httpStatus) {
        *httpStatus = 0;
    }
    std::string ignoredFailure;
    std::string& why = failure ? *failure : ignoredFailure;
    // Stands for the early returns below, which leave it untouched; the code after the transfer
    // overwrites or clears it.
    why = "the HTTP client could not be set up";
    CurlEasy curl;
    if (!curl) {
        LogDebug(VB_GENERAL, "Unable to create curl instance in urlHelper()\n");
        return false;
    }
    CURL* c = curl.get();
    CURLcode status = curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendToString);
    if (status != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting write callback function: %s\n",
               curl_easy_strerror(status));
        return false;
    }
    status = curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (status != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting class pointer: %s\n", curl_easy_strerror(status));
        return false;
    }
    status = curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (status != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting URL: %s\n", curl_easy_strerror(status));
        return false;
    }

    // libcurl keeps a pointer to the list and makes no copy, so the list has to live until
    // curl_easy_perform has returned.
    CurlHeaderList headers;
    // A body that looks like a JSON object is labelled as JSON, whatever the method: {"a":1} gets
    // both headers, while an array such as [1,2] gets neither and needs them in extraHeaders.
    if (startsWith(data, "{") && endsWith(data, "}")) {
        headers.append("Accept: application/json");
        headers.append("Content-Type: application/json");
    }
    for (const auto& h : extraHeaders) {
        headers.append(h);
    }
    if (!headers.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }

    // Every method but GET carries its body; an empty DELETE or PATCH sends none.
    if (method == "POST" || method == "PUT" || (method != "GET" && !data.empty())) {
        // With the size given, a body that contains NUL bytes is sent whole instead of ending at
        // the first one. The next call stores only the pointer, so data must stay unchanged until
        // the transfer is over.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        status = curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
        if (status != CURLE_OK) {
            LogErr(VB_GENERAL, "curl_easy_setopt() Error setting postfields data: %s\n", curl_easy_strerror(status));
            return false;
        }
    }

    // Whole seconds for the entire request; libcurl takes 0 as no limit. Connecting has its own,
    // shorter limit below.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 2L);
    // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkAbort);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // libcurl calls the progress function only while this option is 0; otherwise checkAbort would
    // not run and AbortHttpTransfers could not end the request.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Setting a body makes libcurl send a POST by default. CURLOPT_CUSTOMREQUEST replaces just the
    // verb, so a PUT or DELETE still carries the body set above.
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const std::string userAgent = std::string("ZUV/") + getZUVVersionTriplet();
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());

    LogDebug(VB_GENERAL, "Calling %s %s\n", method.c_str(), url.c_str());
    status = curl_easy_perform(c);
    // Tested before status, because a refused chunk also shows up there as a write error, whose
    // text would not mention the length.
    if (transfer.tooLong) {
        LogWarn(VB_GENERAL, "Answer of %s is longer than %zu bytes; request dropped\n", url.c_str(), maxAnswer);
        resp.clear();
        why = "the answer is longer than " + std::to_string(maxAnswer) + " bytes";
        return false;
    }
    if (status != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_perform() failed (%s): %s\n", url.c_str(), curl_easy_strerror(status));
        // The system's own error is preferred when there is one, as it is more exact: "Connection
        // refused" says more than libcurl's general text about a failed connection.
        long osError = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osError);
        why = osError ? strerror((int)osError) : curl_easy_strerror(status);
        return false;
    }
    why.clear();
    if (httpStatus) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, httpStatus);
    }
    LogDebug(VB_GENERAL, "%s %s resp: %s\n", method.c_str(), url.c_str(), resp.c_str());
    return true;
}

bool urlHelper(const std::string& method, const std::string& url, const std::string& data, std::string& resp,
               unsigned int timeout) {
    return urlHelper(method, url, data, resp, {}, timeout);
}

bool urlHelper(const std::string& method, const std::string& url, std::string& resp, unsigned int timeout) {
    return urlHelper(method, url, "", resp, {}, timeout);
}

// Like the shorthands below, waits up to 30 seconds and tells only whether an answer came; the
// HTTP status is not passed on.
bool urlGet(const std::string& url, std::string& resp) {
    return urlHelper("GET", url, resp, 30);
}

bool urlPost(const std::string& url, const std::string& data, std::string& resp) {
    return urlHelper("POST", url, data, resp, 30);
}

bool urlPut(const std::string& url, const std::string& data, std::string& resp) {
    return urlHelper("PUT", url, data, resp, 30);
}

bool urlDelete(const std::string& url, const std::string& data, std::string& resp) {
    return urlHelper("DELETE", url, data, resp, 30);
}

bool urlDelete(const std::string& url, std::string& resp) {
    return urlHelper("DELETE", url, "", resp, 30);
}
