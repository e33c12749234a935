#pragma once

#include <memory>

#include "Commands.h"
#include "CurlTransfer.h"

// The result of "URL": the request runs on a multi handle of its own, driven
// each time isDone is asked, so the command never blocks its caller. The text
// is the response body and the content type the response's.
class CURLResult : public Command::Result {
public:
    // url, method ("POST" posts the body; anything else is a GET), body.
    CURLResult(const std::string& url, const std::string& method, const std::string& body);
    // Never waits. A request nobody has asked about yet (presets, scheduled
    // and remote commands drop the result at once) is handed whole to the
    // HTTP client manager, which sends it from the main loop; one that was
    // waited for and given up on (the command API's time-out) is abandoned,
    // so a silent host never holds the caller's thread.
    ~CURLResult() override;

    bool isDone() override;
    // The request could not be set up, or it failed before any answer came
    // (the text then says why). An HTTP error status is not an error here.
    bool isError() override;

    static constexpr long CONNECT_TIMEOUT_MS = 2000;
    static constexpr long TIMEOUT_MS = 30000;
    static constexpr size_t MAX_ANSWER = 1024 * 1024;

private:
    static size_t receive(char* data, size_t size, size_t count, void* self);

    // Null when the request could not be set up.
    std::unique_ptr<CurlTransfer> m_transfer;
    bool m_done = false;
    bool m_failed = false;
    bool m_asked = false; // isDone has driven the request at least once
    std::string m_url;
    std::string m_method;
    std::string m_body;
};

// "URL": requests a URL without waiting for the answer.
class URLCommand : public Command {
public:
    URLCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
