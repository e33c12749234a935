#include "HTTPProbe.h"

#include "log.h"
#include "version.h"

HTTPProbe::HTTPProbe(Sink sink, size_t maxParallel, size_t maxAnswerBytes) :
    m_sink(std::move(sink)),
    m_maxParallel(maxParallel ? maxParallel : 1),
    m_maxAnswerBytes(maxAnswerBytes),
    m_userAgent(std::string("ZUV/") + getZUVVersionTriplet()) {
}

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
    if (transfer->received + bytes > transfer->probe->m_maxAnswerBytes) {
        LogDebug(VB_SYNC, "Answer from %s is larger than %d bytes, dropped\n", transfer->address.c_str(),
                 (int)transfer->probe->m_maxAnswerBytes);
        return 0; // ends the transfer with a write error
    }
    transfer->received += bytes;
    transfer->probe->m_sink(transfer->address, reinterpret_cast<const uint8_t*>(data), bytes);
    return bytes;
}

void HTTPProbe::start(std::unique_ptr<Transfer> transfer, const std::string& url) {
    CURL* c = transfer->curl.get();
    if (!c || !m_multi) {
        return;
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, m_userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_TCP_FASTOPEN, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP09_ALLOWED, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer.get());
    if (curl_multi_add_handle(m_multi.get(), c) == CURLM_OK) {
        m_running.emplace(c, std::move(transfer));
    }
}

std::vector<HTTPProbe::Result> HTTPProbe::drive() {
    std::vector<Result> done;
    while (!m_queue.empty() && m_running.size() < m_maxParallel) {
        auto [address, url] = std::move(m_queue.front());
        m_queue.pop_front();
        auto transfer = std::make_unique<Transfer>();
        transfer->probe = this;
        transfer->address = address;
        if (!transfer->curl) {
            done.push_back({ address, CURLE_FAILED_INIT, 0 });
            continue;
        }
        start(std::move(transfer), url);
    }
    if (!m_multi || m_running.empty()) {
        return done;
    }
    int running = 0;
    curl_multi_perform(m_multi.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        auto it = m_running.find(msg->easy_handle);
        if (it == m_running.end()) {
            continue;
        }
        Result r;
        r.address = it->second->address;
        r.code = msg->data.result;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &r.status);
        curl_multi_remove_handle(m_multi.get(), msg->easy_handle);
        m_running.erase(it);
        done.push_back(r);
    }
    return done;
}

bool HTTPProbe::wait(int ms, CURLMcode* failure) {
    if (!m_multi || m_running.empty()) {
        return true;
    }
    const CURLMcode rc = curl_multi_wait(m_multi.get(), nullptr, 0, ms, nullptr);
    if (failure) {
        *failure = rc;
    }
    return rc == CURLM_OK;
}
