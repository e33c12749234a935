/*
 * Sends a request to a URL from a playlist without waiting for the answer in StartPlaying. Init
 * creates one curl transfer and sets the options that hold for every request; StartPlaying fills
 * in the address and any post data after replacing matches in them, then starts the transfer.
 * Process polls it at each step, and Finished logs the outcome and ends the entry. Transfer,
 * response and error buffer are reused, so each start first aborts and clears what the one before
 * left.
 */
#include "PlaylistEntryURL.h"

#include <algorithm>

#include "PlaylistEntryConfig.h"
#include "log.h"

PlaylistEntryURL::PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::PlaylistEntryURL()\n");
    m_type = "url";
}

PlaylistEntryURL::~PlaylistEntryURL() {
}

bool PlaylistEntryURL::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::Init()\n");
    m_curl = std::make_unique<CurlTransfer>();
    if (!m_curl->Valid()) {
        LogErr(VB_PLAYLIST, "Unable to create curl instance\n");
        return false;
    }
    CURL* c = m_curl->Easy();
    struct Option {
        CURLcode (*set)(CURL*, PlaylistEntryURL*);
        const char* error;
    };
    // curl_easy_setopt is variadic, so each value must be passed with the exact type its option
    // expects, hence 1L and 30L and a setter for each option. The lambdas capture nothing, which
    // lets them convert to the plain function pointer. Connecting may take 2 seconds and the whole
    // request 30.
    const Option options[] = {
        { [](CURL* h, PlaylistEntryURL*) { return curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); },
          "curl_easy_setopt() Error setting no signals: %s\n" },
        { [](CURL* h, PlaylistEntryURL*) { return curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_data); },
          "curl_easy_setopt() Error setting write callback function: %s\n" },
        { [](CURL* h, PlaylistEntryURL* self) { return curl_easy_setopt(h, CURLOPT_WRITEDATA, self); },
          "curl_easy_setopt() Error setting class pointer: %s\n" },
        { [](CURL* h, PlaylistEntryURL*) { return curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 2L); },
          "curl_easy_setopt() Error setting connect timeout: %s\n" },
        { [](CURL* h, PlaylistEntryURL*) { return curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L); },
          "curl_easy_setopt() Error setting timeout: %s\n" },
        { [](CURL* h, PlaylistEntryURL* self) { return curl_easy_setopt(h, CURLOPT_ERRORBUFFER, self->m_errorBuffer); },
          "curl_easy_setopt() Error setting error buffer: %s\n" },
    };
    // curl keeps the pointers to this object and its error buffer, so the entry must stay at the
    // same address while the transfer exists.
    for (const auto& o : options) {
        CURLcode rc = o.set(c, this);
        if (rc != CURLE_OK) {
            LogErr(VB_PLAYLIST, o.error, curl_easy_strerror(rc));
            // Without a transfer, StartPlaying finishes the entry at once, and Process and Stop
            // pass over it.
            m_curl.reset();
            return false;
        }
    }

    m_method = EntryConfig::text(config, "method").value_or("");
    m_url = EntryConfig::text(config, "url").value_or("");
    if (auto data = EntryConfig::text(config, "data")) {
        m_data = *data;
    }
    if (m_url.empty()) {
        LogWarn(VB_PLAYLIST, "URL playlist entry without a url: its requests will fail\n");
    }
    return PlaylistEntryBase::Init(config);
}

std::string PlaylistEntryURL::ErrorText(CURLcode code) const {
    // The buffer says more ("Connection timed out after 2001 milliseconds").
    return m_errorBuffer[0] ? std::string(m_errorBuffer) : std::string(curl_easy_strerror(code));
}

int PlaylistEntryURL::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::StartPlaying()\n");
    if (!CanPlay() || !m_curl) {
        FinishPlay();
        return 0;
    }
    // Drops a request still under way from an earlier start before the response and error text are
    // cleared for the new one.
    m_curl->Abort();
    std::string url = ReplaceMatches(m_url);
    std::string data = m_data.empty() ? m_data : ReplaceMatches(m_data);
    m_response.clear();
    m_errorBuffer[0] = '\0';

    // curl makes its own copy of the address, so the local string may go when this method returns.
    CURLcode rc = curl_easy_setopt(m_curl->Easy(), CURLOPT_URL, url.c_str());
    if (rc != CURLE_OK) {
        LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting URL: %s\n", curl_easy_strerror(rc));
        FinishPlay();
        return 0;
    }
    if (m_method == "POST") {
        // Measured after the replacement, which can change the length; data over the limit is cut,
        // not refused.
        if (data.size() > MAX_POST_BYTES) {
            LogWarn(VB_PLAYLIST, "URL playlist entry: only the first %d of %d bytes of the data are posted\n",
                    (int)MAX_POST_BYTES, (int)data.size());
            data.resize(MAX_POST_BYTES);
        }
        rc = m_curl->SetPostBody(data);
        if (rc != CURLE_OK) {
            LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting post data: %s\n", curl_easy_strerror(rc));
            FinishPlay();
            return 0;
        }
    }
    if (!m_curl->Start()) {
        LogErr(VB_PLAYLIST, "curl_easy_perform() failed: %s\n", ErrorText(m_curl->Result()).c_str());
        FinishPlay();
        return 0;
    }
    // Has to come before the poll below, which may already finish the entry.
    PlaylistEntryBase::StartPlaying();
    // A local peer may have answered already.
    Process();
    return 1;
}

// A failed request ends the entry just as a good one does, so the playlist moves on either way;
// only the log differs.
void PlaylistEntryURL::Finished() {
    if (m_curl->Result() == CURLE_OK) {
        LogDebug(VB_PLAYLIST, "m_resp: %s\n", m_response.c_str());
    } else {
        LogErr(VB_PLAYLIST, "curl_easy_perform() failed: %s\n", ErrorText(m_curl->Result()).c_str());
    }
    FinishPlay();
}

int PlaylistEntryURL::Process() {
    // The tests run in this order so that an absent or idle transfer is not polled.
    if (m_curl && m_curl->Running() && m_curl->Poll()) {
        Finished();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryURL::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::Stop()\n");
    if (m_curl) {
        m_curl->Abort();
    }
    return PlaylistEntryBase::Stop();
}

// curl can call only a plain function, so the object comes back as the pointer set with
// CURLOPT_WRITEDATA.
size_t PlaylistEntryURL::write_data(char* data, size_t size, size_t count, void* self) {
    return static_cast<PlaylistEntryURL*>(self)->ProcessData(data, size, count);
}

// Called for each block received, so the response grows piece by piece. A return value other than
// the block's size would make curl end the transfer with a write error.
size_t PlaylistEntryURL::ProcessData(const char* data, size_t size, size_t count) {
    size_t bytes = size * count;
    LogDebug(VB_PLAYLIST, "ProcessData( %p, %d, %d)\n", (const void*)data, (int)size, (int)count);
    // Keeps only the beginning of a long answer: with room for 10 more bytes, a block of 100 adds
    // 10 and later blocks add nothing.
    if (m_response.size() < MAX_RESPONSE_BYTES) {
        m_response.append(data, std::min(bytes, MAX_RESPONSE_BYTES - m_response.size()));
    }
    LogDebug(VB_PLAYLIST, "m_response length: %d\n", (int)m_response.size());
    // Everything counts as taken: a long answer is no failure of the request.
    return bytes;
}

void PlaylistEntryURL::Dump() {
    LogDebug(VB_PLAYLIST, "URL     : %s\n", m_url.c_str());
    LogDebug(VB_PLAYLIST, "Method  : %s\n", m_method.c_str());
}

Json::Value PlaylistEntryURL::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["url"] = m_url;
    result["method"] = m_method;
    return result;
}

// Adds a log line; the base does the replacing.
std::string PlaylistEntryURL::ReplaceMatches(const std::string& in) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::ReplaceMatches('%s')\n", in.c_str());
    return PlaylistEntryBase::ReplaceMatches(in);
}
