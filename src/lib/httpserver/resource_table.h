#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace httpserver {

class http_request;
class http_resource;

// How long a resource's handlers may take to answer.
enum class answer_time {
    // As long as a script runs (a command, a plug-in's resource), or a file,
    // a child process, another server or a lock something slow holds lets
    // it: only so many of these run at once, and the rest wait for one to
    // end.
    may_take_long,
    // Answered from memory (a status, a list): runs on the thread that polls
    // the connection, holding up the other connections of that thread while
    // it runs, and never waits behind the others.
    quick,
};

// How long the handler of this very request may take (by method and path),
// for resources whose handlers differ.
using answer_time_of = answer_time (*)(const http_request& req);

// Registered paths and their resources. A family entry answers its own path
// and every path below it; among the entries that match, the one with the
// most segments wins. Safe to read from many server threads at once.
class resource_table {
public:
    // False when the path is already registered.
    bool add(const std::string& path, http_resource* resource, bool family,
             answer_time time = answer_time::may_take_long);
    // Each request's handler classified by the function (null: may take long).
    bool add(const std::string& path, http_resource* resource, bool family, answer_time_of time);
    bool remove(const std::string& path);
    struct match {
        http_resource* resource = nullptr; // null: no entry matches
        answer_time time = answer_time::may_take_long;
        answer_time_of classify = nullptr; // when set, it decides
        answer_time time_for(const http_request& req) const { return classify ? classify(req) : time; }
    };
    // The resource for the request's path segments.
    match find(const std::vector<std::string>& pieces) const;
    bool empty() const;

private:
    struct entry {
        std::vector<std::string> pieces;
        http_resource* resource;
        bool family;
        answer_time time;
        answer_time_of classify;
    };
    static std::string key(const std::vector<std::string>& pieces);

    mutable std::shared_mutex m_lock;
    std::map<std::string, entry> m_entries;
};

} // namespace httpserver
