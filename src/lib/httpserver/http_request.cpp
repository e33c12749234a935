#include "http_request.h"

#include <strings.h>

namespace httpserver {

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            pieces.emplace_back(path, start, end - start);
        }
        start = end + 1;
    }
    return pieces;
}

http_request::http_request(std::string method, std::string path) :
    m_method(std::move(method)),
    m_path(std::move(path)),
    m_pieces(split_path(m_path)) {
}

std::string http_request::get_path_piece(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_pieces.size()) {
        return {};
    }
    return m_pieces[index];
}

std::string http_request::get_querystring() const {
    std::string q;
    for (const auto& [k, v] : m_args) {
        q += q.empty() ? "?" : "&";
        q += k;
        q += "=";
        q += v;
    }
    return q;
}

std::string http_request::get_arg(const std::string& key) const {
    auto it = m_args.find(key);
    return it == m_args.end() ? std::string() : it->second;
}

std::string http_request::get_header(const std::string& name) const {
    for (const auto& [k, v] : m_headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) {
            return v;
        }
    }
    return {};
}

void http_request::add_arg(std::string key, std::string value) {
    m_args.emplace(std::move(key), std::move(value));
}

void http_request::add_header(std::string name, std::string value) {
    m_headers.emplace_back(std::move(name), std::move(value));
}

} // namespace httpserver
