/*
 * Gives tests their common tools: temporary files, polling waits, views of processes and threads
 * through /proc, command output, and limits on memory and file size. The waits build on waitFor,
 * which asks a condition repeatedly against a monotonic deadline; repeatUntil and expectReturns
 * add a repeated action and a watched thread to it. The /proc checks read their text with
 * readFile, where a file that cannot be opened comes back as empty text, and each check decides
 * what empty means. Some helpers change state of the whole process, such as the file size limit or
 * the memory high-water mark, so other threads are affected too.
 */
#include "support/TestSupport.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "MainLoopWake.h"
#include "Warnings.h"
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace zuvtest {

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string, which afterwards
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuvtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

Json::Value parseJson(const std::string& text, const char* file, int line) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) {
        constexpr size_t shown = 200;
        ADD_FAILURE_AT(file, line) << "not a JSON document (" << text.size() << " bytes): " << errors
                                   << "first bytes: \"" << text.substr(0, shown) << "\""
                                   << (text.size() > shown ? "..." : "");
    }
    return v;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool threadIsBlocked(pid_t tid) {
    const std::string stat = readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The thread's name stands in parentheses and may itself contain spaces or ')', so the state
    // is looked for after the last one: in "12 (a) b) S 1" it is the S two characters on.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'S' || stat[end + 2] == 'D');
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

void expectReturns(const std::string& what, const std::function<void()>& call, std::chrono::seconds limit) {
    // Shared with the thread, which sets it only after the call has returned; the join below
    // therefore has almost nothing left to wait for.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread caller([call, done] {
        call();
        done->store(true);
    });
    if (!waitFor([&] { return done->load(); }, limit, std::chrono::milliseconds(5))) {
        fprintf(stderr, "%s: still blocked after %lld s\n", what.c_str(), static_cast<long long>(limit.count()));
        fflush(stderr);
        std::abort();
    }
    caller.join();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is looked at, so even a zero time-out asks once, and a
        // condition that came true during the last sleep still counts.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

bool repeatUntil(const std::function<void(bool again)>& action, const std::function<bool()>& condition,
                 std::chrono::milliseconds each, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only between rounds, so the last round can overrun it by the
    // action's own time plus `each`. A time-out of zero never runs the action.
    for (bool again = false; std::chrono::steady_clock::now() < deadline; again = true) {
        action(again);
        if (waitFor(condition, each)) {
            return true;
        }
    }
    return false;
}

bool mainLoopWokenWithin(std::chrono::milliseconds timeout) {
    pollfd p{ MainLoopWake::Descriptor(), POLLIN, 0 };
    // poll ignores a negative descriptor and would sleep out the time-out, so that case is refused
    // first. It returns 0 on time-out and -1 on error; only 1 means readable.
    if (p.fd < 0 || poll(&p, 1, (int)timeout.count()) != 1) {
        return false;
    }
    MainLoopWake::Drain();
    return true;
}

std::vector<std::string> warningsAbout(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.find(text) != std::string::npos) {
            found.push_back(w);
        }
    }
    return found;
}

bool processGone(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = text.rfind(')');
    // No text means there is no such process. Otherwise the state follows the last ')', as in
    // threadIsBlocked, and only Z counts as gone.
    return text.empty() || (end != std::string::npos && text.compare(end, 4, ") Z ") == 0);
}

std::string CommandOutput(const std::string& command, int* status) {
    std::string out;
    // The "e" sets close-on-exec, so a child started meanwhile by another thread does not inherit
    // the pipe.
    FILE* p = popen(command.c_str(), "re");
    if (!p) {
        if (status) {
            *status = -1;
        }
        return out;
    }
    char buffer[4096];
    size_t n;
    // Reads to the end before pclose waits for the command, which could otherwise block on a full
    // pipe or be ended by SIGPIPE.
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
        out.append(buffer, n);
    }
    const int rc = pclose(p);
    // A command ended by a signal has no exit status and gives -1, as does a failed pclose; one
    // the shell cannot find gives the shell's 127.
    if (status) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

static std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

std::string sourceDir() {
    return envOr("ZUV_SOURCE_DIR", ZUV_TEST_SOURCE_DIR);
}
std::string buildDir() {
    return envOr("ZUV_BUILD_DIR", ZUV_TEST_BUILD_DIR);
}
std::string supportDir() {
    return sourceDir() + "/tests/support";
}

namespace {

long selfStatusKB(const std::string& key) {
    const std::string text = readFile("/proc/self/status");
    // The newline before the key ties it to the start of a line. Skipping the key plus two
    // characters (newline and colon) leaves the padded number, so "VmRSS:   5120 kB" gives 5120.
    const size_t at = text.find("\n" + key + ":");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

} // namespace

PeakMemoryProbe::PeakMemoryProbe() {
    // 5: the peak becomes the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Read after the reset: the temporary stream above has been flushed and closed by the end of
    // its statement.
    m_startKB = selfStatusKB("VmRSS");
}

long PeakMemoryProbe::grownKB() const {
    const long peak = selfStatusKB("VmHWM");
    return peak < 0 || m_startKB < 0 ? -1 : peak - m_startKB;
}

void withFullDisk(std::size_t bytes, const std::function<void()>& action) {
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limited = old;
    // Only the soft limit is lowered. The hard one stays, so the old soft limit can be put back
    // without privileges.
    limited.rlim_cur = bytes;
    // The write fails with EFBIG instead of ending the process.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    setrlimit(RLIMIT_FSIZE, &limited);
    action();
    // The limit is lifted before the old signal action returns, so SIGXFSZ is ignored for as long
    // as the lower limit holds.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
}

std::size_t refusedIn(const std::vector<std::string>& lines) {
    std::size_t sum = 0;
    for (const std::string& line : lines) {
        // Walks back over the digits just before each " from ": "12 from a, 3 from b" gives 12 + 3
        // = 15. A " from " with no digit directly before it adds nothing.
        for (std::size_t at = line.find(" from "); at != std::string::npos; at = line.find(" from ", at + 1)) {
            std::size_t start = at;
            while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) {
                --start;
            }
            if (start < at) {
                sum += std::stoul(line.substr(start, at - start));
            }
        }
    }
    return sum;
}

} // namespace zuvtest
