#pragma once

#include <string>
#include <vector>

namespace zuvtest {

// One HTTP exchange made by the curl program (a client nobody here wrote).
struct HttpAnswer {
    int status = 0; // 0: curl could not connect or failed
    std::string contentType;
    std::string body;
};

// Runs curl against http://127.0.0.1:<port><path>. With a method other than
// GET the body is sent as the request body.
HttpAnswer curlRequest(int port, const std::string& method, const std::string& path, const std::string& body = "",
                       const std::vector<std::string>& extraArgs = {});

// Runs a program with arguments and returns its standard output; the exit
// status goes to *status when given.
std::string runProgram(const std::vector<std::string>& argv, int* status = nullptr, const std::string& input = "");

} // namespace zuvtest
