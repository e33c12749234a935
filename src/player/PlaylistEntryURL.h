#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "CurlTransfer.h"
#include "PlaylistEntryBase.h"

// Requests a URL with GET or POST ("%t" in the URL and the body becomes the
// entry type). The request runs on the entry's own handle and is advanced
// by each playlist step, so the main loop never waits on the network; the
// entry finishes when the answer is in, or after the connect (2 s) or total
// (30 s) time-out.
class PlaylistEntryURL : public PlaylistEntryBase {
public:
    PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryURL() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;
    std::string ReplaceMatches(const std::string& in) override;

    // At most this much of a body is sent.
    static constexpr size_t MAX_POST_BYTES = 4096;
    // The answer is only logged; more than this of it is dropped.
    static constexpr size_t MAX_RESPONSE_BYTES = 64 * 1024;

private:
    static size_t write_data(char* data, size_t size, size_t count, void* self);
    size_t ProcessData(const char* data, size_t size, size_t count);
    void Finished();
    std::string ErrorText(CURLcode code) const;

    std::string m_url;
    std::string m_method;
    std::string m_data;
    std::string m_response;
    std::unique_ptr<CurlTransfer> m_curl;
    char m_errorBuffer[CURL_ERROR_SIZE] = { 0 };
};
