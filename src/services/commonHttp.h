#pragma once

// Blocking HTTP requests for code that may wait (never the main loop or an
// output thread). True when the transfer completed, whatever the HTTP
// status; the response text is emptied first and receives the body. A body
// that is a JSON object text adds JSON Accept and Content-Type headers.
// Every method but GET sends the body.

#include <cstddef>
#include <string>
#include <vector>

// An answer longer than maxAnswer bytes fails the request (the response is
// emptied): a device that sends without end must not fill the memory.
// AbortHttpTransfers ends every request in progress at once (shutdown);
// requests started afterwards run as usual.
constexpr size_t HTTP_ANSWER_LIMIT = 256 * 1024;
void AbortHttpTransfers();

// httpStatus, when given, receives the HTTP status (0 without a response);
// failure, when given, why the transfer did not complete (the system's
// reason, "Connection refused", when there is one; else libcurl's), or
// empty.
bool urlHelper(const std::string& method, const std::string& url, const std::string& data, std::string& resp,
               const std::vector<std::string>& extraHeaders, unsigned int timeout, long* httpStatus = nullptr,
               size_t maxAnswer = HTTP_ANSWER_LIMIT, std::string* failure = nullptr);
bool urlHelper(const std::string& method, const std::string& url, const std::string& data, std::string& resp,
               unsigned int timeout = 30);
bool urlHelper(const std::string& method, const std::string& url, std::string& resp, unsigned int timeout = 30);
bool urlGet(const std::string& url, std::string& resp);
bool urlPost(const std::string& url, const std::string& data, std::string& resp);
bool urlPut(const std::string& url, const std::string& data, std::string& resp);
bool urlDelete(const std::string& url, const std::string& data, std::string& resp);
bool urlDelete(const std::string& url, std::string& resp);
