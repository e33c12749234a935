#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace httpserver {

// One request as the resources see it: path (already percent-decoded),
// its non-empty segments, query arguments, headers and the body.
class http_request {
public:
    http_request() = default;
    http_request(std::string method, std::string path);

    const std::string& get_method() const noexcept { return m_method; }
    const std::string& get_path() const noexcept { return m_path; }
    const std::vector<std::string>& get_path_pieces() const noexcept { return m_pieces; }
    // The segment at that index, or an empty text past the end.
    std::string get_path_piece(int index) const;

    // "?k=v&k2=v2" built from the decoded arguments; empty without any.
    std::string get_querystring() const;
    // The first value of that query argument, or an empty text.
    std::string get_arg(const std::string& key) const;
    const std::multimap<std::string, std::string>& get_args() const noexcept { return m_args; }

    // Header names compare without regard to case.
    std::string get_header(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& get_headers() const noexcept { return m_headers; }

    const std::string& get_content() const noexcept { return m_content; }

    void add_arg(std::string key, std::string value);
    void add_header(std::string name, std::string value);
    void set_content(std::string content) { m_content = std::move(content); }

private:
    std::string m_method;
    std::string m_path;
    std::vector<std::string> m_pieces;
    std::multimap<std::string, std::string> m_args;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_content;
};

// Splits a path at "/" and drops empty segments ("//a///b/" gives a, b).
std::vector<std::string> split_path(const std::string& path);

} // namespace httpserver
