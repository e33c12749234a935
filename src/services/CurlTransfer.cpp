/*
 * Start puts the easy handle into the object's own multi handle, Poll advances it until the
 * request ends, and Abort takes it out again. m_running tells whether the handle is in there at
 * the moment. Each ending, good or bad, goes through Abort, so the next Start finds the handle
 * free.
 */
#include "CurlTransfer.h"

CurlTransfer::CurlTransfer() = default;

CurlTransfer::~CurlTransfer() {
    Abort();
}

CURLcode CurlTransfer::SetPostBody(const std::string& body) {
    if (!m_easy) {
        return CURLE_FAILED_INIT;
    }
    CURLcode rc = curl_easy_setopt(m_easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
    if (rc == CURLE_OK) {
        // Binary bodies are copied whole: the size is set first.
        rc = curl_easy_setopt(m_easy.get(), CURLOPT_COPYPOSTFIELDS, body.data());
    }
    return rc;
}

bool CurlTransfer::Start() {
    // A handle that is still in a multi handle cannot be added again.
    Abort();
    m_result = CURLE_OK;
    if (!Valid() || curl_multi_add_handle(m_multi.get(), m_easy.get()) != CURLM_OK) {
        m_result = CURLE_FAILED_INIT;
        return false;
    }
    m_running = true;
    return true;
}

bool CurlTransfer::Poll() {
    if (!m_running) {
        return true;
    }
    int still = 0;
    if (curl_multi_perform(m_multi.get(), &still) != CURLM_OK) {
        m_result = CURLE_FAILED_INIT;
        Abort();
        return true;
    }
    if (still) {
        return false;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
            m_result = message->data.result;
        }
    }
    // Only detaches the handle here; m_result is left alone, so Result still reports how this
    // request ended.
    Abort();
    return true;
}

void CurlTransfer::Wait(int ms) {
    if (m_running) {
        curl_multi_poll(m_multi.get(), nullptr, 0, ms, nullptr);
    }
}

void CurlTransfer::Abort() noexcept {
    if (m_running) {
        curl_multi_remove_handle(m_multi.get(), m_easy.get());
        m_running = false;
    }
}
