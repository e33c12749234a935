#pragma once

#include <memory>
#include <regex>
#include <string>

// A compiled regular expression (ECMAScript) borrowed from a process-wide
// pool for as long as the handle lives. Compiling is costly, so each pattern
// is compiled once for each handle of it alive at the same time and the
// expressions are reused afterwards. A handle belongs to one thread; the
// pool is safe to use from any.
class RegExCache {
public:
    // Throws std::regex_error for an invalid pattern.
    explicit RegExCache(const std::string& pattern);
    ~RegExCache();
    RegExCache(const RegExCache&) = delete;
    RegExCache& operator=(const RegExCache&) = delete;

    const std::string pattern;
    std::unique_ptr<std::regex> regex;
};
