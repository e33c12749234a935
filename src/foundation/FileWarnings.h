#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_set>

// One reading of a file, as far as its warnings go: the first kLimit
// warnings it raises are kept as they are, the rest are only counted, in
// one more warning that names the file ("<file>: 250 more warnings are not
// shown; see the log"). A file of many bad lines then cannot swell the
// warnings, the status answers and the memory. The reader's log lines stay
// one an item: the log is where the rest is found.
//
// While a FileWarnings lives, every warning its thread adds through
// WarningHolder counts against it, those raised by code the reader calls
// (an output's Init, a playlist entry's) included. Readings nest: the
// innermost takes the warnings, and a reading of a file that this thread is
// reading already joins that one.
//
// A new reading of a file starts afresh: when it ends, the warnings the
// reading before it kept that it did not raise again are withdrawn, its
// count included.
class FileWarnings {
public:
    static constexpr size_t kLimit = 20;

    // The file as the warnings name it: a path, or the name users know it by.
    explicit FileWarnings(std::string file);
    ~FileWarnings();
    FileWarnings(const FileWarnings&) = delete;
    FileWarnings& operator=(const FileWarnings&) = delete;

    // Distinct warnings raised so far, kept and counted (those of a reading
    // this one joined included).
    size_t Raised() const noexcept;

    // Called by WarningHolder on the thread that adds or removes a warning.
    // Whether the warning is to be kept: always outside a reading; within
    // one, while the file has kept fewer than kLimit. timeoutSeconds is -1
    // for a warning that does not expire.
    static bool Admit(const std::string& text, int timeoutSeconds);
    // A warning removed during a reading no longer counts against it.
    static void Withdrawn(const std::string& text);

private:
    void Finish();
    std::string CountText() const;

    std::string m_file;
    FileWarnings* m_outer;
    // The reading of the same file this one joined, or null.
    FileWarnings* m_joined = nullptr;
    std::set<std::string> m_kept;
    // The rest, by hash: a warning raised twice counts once, and one
    // removed again no longer counts, without holding every text.
    std::unordered_set<size_t> m_counted;
    // Seconds the count stays: as long as the longest of what it counts;
    // and the longest of all (-1: for good).
    int m_countTimeout = 0;
    int m_longest = 0;
};
