#include "FileWarnings.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "MonotonicTime.h"
#include "Warnings.h"
#include "log.h"

namespace {

// The innermost reading of this thread; null outside any.
thread_local FileWarnings* innermost = nullptr;

// -1 (for good) outlasts any number of seconds.
int longer(int a, int b) noexcept {
    return a == -1 || b == -1 ? -1 : std::max(a, b);
}

// What the last reading of each file kept, so that the next one withdraws
// what it does not raise again. A file whose warnings have all expired is
// forgotten: names from requests (a playlist asked for) must not pile up.
struct LastReading {
    std::set<std::string> kept;
    int64_t expiresMS = -1; // monotonic; -1: kept until the next reading
};

struct Readings {
    std::mutex lock;
    std::map<std::string, LastReading> byFile;
};

Readings& readings() {
    static Readings* r = new Readings(); // never destroyed: readings may end at exit
    return *r;
}

// Whether the last reading of another file kept the text as well (one
// text is one warning, whoever raised it).
bool keptByAnother(const Readings& all, const std::string& text, const std::string& file) {
    for (const auto& [other, reading] : all.byFile) {
        if (other != file && reading.kept.count(text)) {
            return true;
        }
    }
    return false;
}

// While the reading ends, what it adds and removes itself goes straight to
// the holder, not to a reading around it.
class OutsideReadings {
public:
    OutsideReadings() noexcept : m_saved(innermost) { innermost = nullptr; }
    ~OutsideReadings() { innermost = m_saved; }
    OutsideReadings(const OutsideReadings&) = delete;
    OutsideReadings& operator=(const OutsideReadings&) = delete;

private:
    FileWarnings* m_saved;
};

} // namespace

FileWarnings::FileWarnings(std::string file) : m_file(std::move(file)), m_outer(innermost) {
    for (FileWarnings* r = innermost; r; r = r->m_outer) {
        if (!r->m_joined && r->m_file == m_file) {
            m_joined = r;
            return;
        }
    }
    innermost = this;
}

FileWarnings::~FileWarnings() {
    if (m_joined) {
        return;
    }
    innermost = m_outer;
    OutsideReadings outside;
    try {
        Finish();
    } catch (const std::exception& e) {
        LogErr(VB_GENERAL, "Warnings of %s not brought up to date: %s\n", m_file.c_str(), e.what());
    }
}

size_t FileWarnings::Raised() const noexcept {
    return m_joined ? m_joined->Raised() : m_kept.size() + m_counted.size();
}

bool FileWarnings::Admit(const std::string& text, int timeoutSeconds) {
    FileWarnings* r = innermost;
    if (!r) {
        return true;
    }
    const size_t hash = std::hash<std::string>{}(text);
    r->m_longest = longer(r->m_longest, timeoutSeconds);
    if (r->m_kept.count(text) || r->m_kept.size() < kLimit) {
        r->m_counted.erase(hash);
        r->m_kept.insert(text);
        return true;
    }
    r->m_counted.insert(hash);
    r->m_countTimeout = longer(r->m_countTimeout, timeoutSeconds);
    return false;
}

void FileWarnings::Withdrawn(const std::string& text) {
    FileWarnings* r = innermost;
    if (r && !r->m_kept.erase(text)) {
        r->m_counted.erase(std::hash<std::string>{}(text));
    }
}

std::string FileWarnings::CountText() const {
    const size_t n = m_counted.size();
    return m_file + ": " + std::to_string(n) + (n == 1 ? " more warning is" : " more warnings are") +
           " not shown; see the log";
}

void FileWarnings::Finish() {
    std::set<std::string> kept = m_kept;
    if (!m_counted.empty()) {
        const std::string count = CountText();
        if (m_countTimeout == -1) {
            WarningHolder::AddWarning(count);
        } else {
            WarningHolder::AddWarningTimeout(count, m_countTimeout);
        }
        kept.insert(count);
    }
    std::vector<std::string> withdrawn;
    {
        Readings& all = readings();
        std::lock_guard<std::mutex> guard(all.lock);
        const int64_t now = MonotonicMS();
        // A reading whose warnings all expire is forgotten once they have:
        // the holder has dropped them by then.
        for (auto it = all.byFile.begin(); it != all.byFile.end();) {
            it = it->second.expiresMS != -1 && it->second.expiresMS <= now && it->first != m_file ? all.byFile.erase(it)
                                                                                                  : std::next(it);
        }
        auto last = all.byFile.find(m_file);
        if (last != all.byFile.end()) {
            for (const std::string& text : last->second.kept) {
                if (!kept.count(text) && !keptByAnother(all, text, m_file)) {
                    withdrawn.push_back(text);
                }
            }
            all.byFile.erase(last);
        }
        if (!kept.empty()) {
            all.byFile[m_file] = { std::move(kept), m_longest == -1 ? -1 : now + m_longest * 1000LL };
        }
    }
    for (const std::string& text : withdrawn) {
        WarningHolder::RemoveWarning(text);
    }
}
