#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace httpserver {

class http_resource;

// Registered paths and their resources. A family entry answers its own path
// and every path below it; among the entries that match, the one with the
// most segments wins. Safe to read from many server threads at once.
class resource_table {
public:
    // False when the path is already registered.
    bool add(const std::string& path, http_resource* resource, bool family);
    bool remove(const std::string& path);
    // The resource for the request's path segments, or null.
    http_resource* find(const std::vector<std::string>& pieces) const;
    bool empty() const;

private:
    struct entry {
        std::vector<std::string> pieces;
        http_resource* resource;
        bool family;
    };
    static std::string key(const std::vector<std::string>& pieces);

    mutable std::shared_mutex m_lock;
    std::map<std::string, entry> m_entries;
};

} // namespace httpserver
