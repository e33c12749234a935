/*
 * Sends the menu pages' blocking GET requests through libcurl and encodes text for use in their
 * URLs.
 */
#include "MenuRequests.h"

#include "CurlHandles.h"
#include "ZUVStatusOLEDPage.h"

std::string doCurlGet(const std::string& url, int timeoutMs) {
    std::string body;
    CurlEasy get;
    if (!get) {
        return body;
    }
    CURL* c = get.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // The result code is not examined, so a transfer cut off by the time-out returns whatever body
    // holds by then. An HTTP error page is returned like any other body.
    curl_easy_perform(c);
    return body;
}

std::string escapeUrlSegment(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Through unsigned char, c >> 4 stays within 0 to 15; a negative char would index before
        // HEX. Byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}
