#pragma once

#include <string>

// The requests the menu pages send: to the local web interface on port 80
// and to the daemon's API on port 32322, both on the loopback interface.
// All block the front panel's one thread for at most their time-out.
namespace MenuRequests {

inline const std::string WEB = "http://127.0.0.1";
inline const std::string API = "http://127.0.0.1:32322";

// Time-outs in milliseconds.
constexpr long LIST_TIMEOUT = 10000;
constexpr long PLAYLIST_TIMEOUT = 1000;

} // namespace MenuRequests

// Redirects a front-panel request follows at most: a peer that keeps
// redirecting must not turn one request into thousands.
constexpr long MAX_REDIRECTS = 3;

// Blocking GET (no signals, up to MAX_REDIRECTS redirects followed, the
// whole transfer limited to timeoutMs); the body received, empty when
// nothing came back.
std::string doCurlGet(const std::string& url, int timeoutMs);

// The text as a URL path segment: every byte but letters, digits and
// "-._~" as %XX ("My Show" becomes "My%20Show", "/" becomes "%2F").
std::string escapeUrlSegment(const std::string& text);
