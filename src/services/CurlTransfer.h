#pragma once

#include <string>

#include "CurlHandles.h"

// One HTTP request at a time on a multi handle of its own, advanced a little
// each time it is polled, so the thread that drives it never waits on the
// network. The caller sets the easy handle's options before Start (a time-out
// among them: nothing else ends a silent peer); the handle and its
// connections stay for the next request once one has ended.
class CurlTransfer {
public:
    CurlTransfer();
    // Abandons a request still under way.
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Both handles could be made.
    bool Valid() const noexcept { return m_easy && m_multi; }
    CURL* Easy() const noexcept { return m_easy.get(); }

    // Makes the next request a POST of a copy of the body, so the caller's
    // text need not outlive the transfer.
    CURLcode SetPostBody(const std::string& body);
    // Starts the request as set up; false when it could not be started.
    bool Start();
    // Advances the request; true once it has ended (or none is under way).
    bool Poll();
    // Sleeps until the request's sockets have something to do, at most ms.
    void Wait(int ms);
    // Abandons a request under way.
    void Abort() noexcept;

    bool Running() const noexcept { return m_running; }
    // How the last request ended: CURLE_OK, or what went wrong.
    CURLcode Result() const noexcept { return m_result; }

private:
    CurlEasy m_easy;
    CurlMulti m_multi;
    bool m_running = false;
    CURLcode m_result = CURLE_OK;
};
