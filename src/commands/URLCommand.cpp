/*
 * Sends an HTTP request as a command and lets the caller collect the answer later. run() returns a
 * result whose transfer is set up but not yet moving; each isDone() call drives it a step, during
 * which receive() gathers the body. The outcome is settled only once isDone() has returned true.
 */
#include "commands/URLCommand.h"

#include "log.h"

// The first step that fails skips the rest and releases both handles, which makes isDone() and
// isError() true at once.
CURLResult::CURLResult(const std::string& url, const std::string& method, const std::string& body) :
    Command::Result(""), m_easy(std::make_unique<CurlEasy>()), m_multi(std::make_unique<CurlMulti>()) {
    CURL* e = m_easy->get();
    bool ok = e && m_multi->get();
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CURLResult::receive) == CURLE_OK;
    // curl keeps this pointer for receive(), so the object must stay at its address while the
    // transfer lives.
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, TIMEOUT_MS) == CURLE_OK;
    // Any method but exactly "POST" is sent as a GET, and the body is then ignored.
    if (ok && method == "POST") {
        // The size has to be set before the copy: curl would otherwise measure the body up to its
        // first NUL.
        ok = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
    }
    ok = ok && curl_multi_add_handle(m_multi->get(), e) == CURLM_OK;
    if (!ok) {
        release();
    }
}

CURLResult::~CURLResult() {
    // Blocks until the transfer ends, in waits of up to 100 ms; the timeout set on the transfer
    // bounds the whole.
    while (!isDone()) {
        curl_multi_poll(m_multi->get(), nullptr, 0, 100, nullptr);
    }
    release();
}

size_t CURLResult::receive(char* data, size_t size, size_t count, void* self) {
    std::string& text = static_cast<CURLResult*>(self)->m_result;
    // An answer is a short text; a server that sends more is cut off.
    if (text.size() + size * count > MAX_ANSWER) {
        // Taking fewer bytes than offered makes curl abort the transfer, which isDone() then
        // reports as a failure.
        return 0;
    }
    text.append(data, size * count);
    return size * count;
}

void CURLResult::release() noexcept {
    if (m_easy && m_multi) {
        // The easy handle has to leave the multi handle before either is destroyed.
        curl_multi_remove_handle(m_multi->get(), m_easy->get());
    }
    m_easy.reset();
    m_multi.reset();
}

bool CURLResult::isError() {
    return !m_easy || !m_multi || m_failed;
}

bool CURLResult::isDone() {
    if (m_done || !m_easy || !m_multi) {
        return true;
    }
    int running = 0;
    if (curl_multi_perform(m_multi->get(), &running) != CURLM_OK) {
        release();
        return true;
    }
    if (running) {
        return false;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi->get(), &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // This covers failures of the transfer only. An HTTP status such as 404 still gives
        // CURLE_OK, and its page becomes the result.
        if (message->data.result != CURLE_OK) {
            m_failed = true;
            m_result = std::string("Request failed: ") + curl_easy_strerror(message->data.result);
        }
        char* type = nullptr;
        if (curl_easy_getinfo(m_easy->get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
            m_contentType = type;
        }
    }
    m_done = true;
    return true;
}

URLCommand::URLCommand() : Command("URL") {
    args.emplace_back("name", "string", "URL");
    CommandArg method("method", "string", "Method");
    method.contents = { "GET", "POST" };
    method.defaultValue = "GET";
    args.push_back(method);
    args.emplace_back("data", "string", "Post Data");
}

std::unique_ptr<Command::Result> URLCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return std::make_unique<ErrorResult>("Not found");
    }
    LogDebug(VB_COMMAND, "URL: \"%s\"\n", a[0].c_str());
    const std::string method = a.size() > 1 && !a[1].empty() ? a[1] : "GET";
    return std::make_unique<CURLResult>(a[0], method, a.size() > 2 ? a[2] : "");
}
