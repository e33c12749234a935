/*
 * Sends a GET or POST whose answer is polled for, not waited for. URLCommand::run builds a
 * CURLResult, whose constructor starts the transfer; each isDone call then moves it on, and
 * receive gathers the body as the result's text. A result dropped before isDone was ever called
 * passes its request to CurlManager from the destructor.
 */
#include "URLCommand.h"

#include "CurlManager.h"
#include "common.h"
#include "log.h"

CURLResult::CURLResult(const std::string& url, const std::string& method, const std::string& body) :
    Command::Result(""),
    m_transfer(std::make_unique<CurlTransfer>()),
    m_url(url),
    m_method(method == "POST" ? "POST" : "GET"),
    m_body(method == "POST" ? body : "") {
    CURL* e = m_transfer->Easy();
    // Each step runs only if those before it succeeded. Any failure drops the transfer, and a null
    // m_transfer makes both isDone and isError true from the start.
    bool ok = m_transfer->Valid();
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CURLResult::receive) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, TIMEOUT_MS) == CURLE_OK;
    if (ok && method == "POST") {
        ok = m_transfer->SetPostBody(body) == CURLE_OK;
    }
    ok = ok && m_transfer->Start();
    if (!ok) {
        m_transfer.reset();
    }
}

CURLResult::~CURLResult() {
    // Once isDone has polled, the request may already be on its way, and handing it over as well
    // could carry out a POST twice. Without a transfer the setup failed, and there is nothing to
    // pass on.
    if (!m_asked && m_transfer && !m_done) {
        // Nothing has gone out yet: the manager sends it instead, and nobody
        // is left to read the answer.
        m_transfer.reset();
        CurlManager::INSTANCE.add(m_url, m_method, m_body, {}, nullptr);
    }
    // Otherwise the transfer's owner abandons what is still under way.
}

size_t CURLResult::receive(char* data, size_t size, size_t count, void* self) {
    std::string& text = static_cast<CURLResult*>(self)->m_result;
    // An answer is a short text; a server that sends more is cut off.
    if (text.size() + size * count > MAX_ANSWER) {
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error, so
        // isDone reports a failure and not a shortened answer.
        return 0;
    }
    text.append(data, size * count);
    return size * count;
}

bool CURLResult::isError() {
    return !m_transfer || m_failed;
}

bool CURLResult::isDone() {
    if (m_done || !m_transfer) {
        return true;
    }
    // Set before the first Poll, because from then on the destructor must not send the request
    // again.
    m_asked = true;
    if (!m_transfer->Poll()) {
        return false;
    }
    if (m_transfer->Result() != CURLE_OK) {
        m_failed = true;
        // Replaces whatever part of the body had arrived by then.
        m_result = std::string("Request failed: ") + curl_easy_strerror(m_transfer->Result());
    }
    char* type = nullptr;
    // The pointer is null when the response names no type. The string belongs to the curl handle,
    // so it is copied here.
    if (curl_easy_getinfo(m_transfer->Easy(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        m_contentType = type;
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
    LogDebug(VB_COMMAND, "URL: \"%s\"\n", LogExcerpt(a[0]).c_str());
    // An empty method counts as GET. The comparison in CURLResult is exact, so "post" in small
    // letters is also sent as a GET.
    const std::string method = a.size() > 1 && !a[1].empty() ? a[1] : "GET";
    return std::make_unique<CURLResult>(a[0], method, a.size() > 2 ? a[2] : "");
}
