#include "resource_table.h"

#include <algorithm>
#include <mutex>

#include "http_request.h"

namespace httpserver {

std::string resource_table::key(const std::vector<std::string>& pieces) {
    std::string k;
    for (const auto& p : pieces) {
        k += '/';
        k += p;
    }
    return k;
}

bool resource_table::add(const std::string& path, http_resource* resource, bool family, answer_time time) {
    if (resource == nullptr) {
        return false;
    }
    auto pieces = split_path(path);
    std::string k = key(pieces);
    std::unique_lock lock(m_lock);
    return m_entries.emplace(k, entry{ std::move(pieces), resource, family, time, nullptr }).second;
}

bool resource_table::add(const std::string& path, http_resource* resource, bool family, answer_time_of time) {
    if (resource == nullptr) {
        return false;
    }
    auto pieces = split_path(path);
    std::string k = key(pieces);
    std::unique_lock lock(m_lock);
    return m_entries.emplace(k, entry{ std::move(pieces), resource, family, answer_time::may_take_long, time }).second;
}

bool resource_table::remove(const std::string& path) {
    std::string k = key(split_path(path));
    std::unique_lock lock(m_lock);
    return m_entries.erase(k) > 0;
}

bool resource_table::empty() const {
    std::shared_lock lock(m_lock);
    return m_entries.empty();
}

resource_table::match resource_table::find(const std::vector<std::string>& pieces) const {
    std::shared_lock lock(m_lock);
    const entry* best = nullptr;
    for (const auto& [k, e] : m_entries) {
        if (e.pieces.size() > pieces.size()) {
            continue;
        }
        if (!e.family && e.pieces.size() != pieces.size()) {
            continue;
        }
        if (!std::equal(e.pieces.begin(), e.pieces.end(), pieces.begin())) {
            continue;
        }
        if (best == nullptr || e.pieces.size() > best->pieces.size()) {
            best = &e;
        }
    }
    return best ? match{ best->resource, best->time, best->classify } : match{};
}

} // namespace httpserver
