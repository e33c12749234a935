#include "integration/DaemonHarness.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <json/json.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/CurlClient.h"
#include "support/TestSupport.h"

namespace zuvtest {

namespace {

std::string linkTarget(const std::string& path) {
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

DaemonHarness::DaemonHarness() {
    std::string base = buildDir() + "/tests/zuvd-runs";
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/run-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_root = tmpl;
    m_www = m_root + "/www";
    m_media = m_root + "/media";
    for (const char* d : { "", "/config", "/logs", "/tmp", "/playlists", "/sequences", "/effects", "/scripts" }) {
        std::filesystem::create_directories(m_media + d);
    }
    std::filesystem::create_directories(m_www);
    std::filesystem::copy_file(buildDir() + "/www/settings.json", m_www + "/settings.json");
    writeFile(m_www + "/media_root.txt", m_media);
    writeFile(m_media + "/settings", "");
}

DaemonHarness::~DaemonHarness() {
    if (m_pid > 0) {
        // A detached daemon has a session of its own, so the group kill
        // misses it.
        kill(-m_pid, SIGKILL);
        kill(m_pid, SIGKILL);
        if (!m_reaped) {
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

void DaemonHarness::setSetting(const std::string& name, const std::string& value) {
    std::ofstream out(m_media + "/settings", std::ios::app);
    out << name << " = \"" << value << "\"\n";
}

void DaemonHarness::setEnvironment(const std::string& name, const std::string& value) {
    m_environment.emplace_back(name, value);
}

void DaemonHarness::fakeClock(time_t start, const std::string& timeZone) {
    setEnvironment("TZ", timeZone);
    m_timeZone = timeZone;
    // An offset from the real clock in a file the test can rewrite while the
    // daemon runs; read again at most a second after it was last read.
    moveClock(start);
    setEnvironment("FAKETIME_TIMESTAMP_FILE", m_root + "/faketime");
    setEnvironment("FAKETIME_CACHE_DURATION", "1");
    setEnvironment("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    setEnvironment("NO_FAKE_STAT", "1");
    // Preloaded into zuvd alone (see zuvd-ns.sh), not the tools before it.
    setEnvironment("ZUVD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1");
}

void DaemonHarness::moveClock(time_t now) {
    const long long offset = (long long)now - (long long)time(nullptr);
    m_clockOffset = (time_t)offset;
    m_frozenAt = -1;
    // Renamed into place: the daemon never reads half a line.
    const std::string file = m_root + "/faketime";
    writeFile(file + ".new", (offset < 0 ? "" : "+") + std::to_string(offset) + "\n");
    std::filesystem::rename(file + ".new", file);
}

void DaemonHarness::freezeClock(time_t at) {
    // A date without "@" stops the clock there. It is read as a local time
    // of the daemon's zone, written by date(1) there: this process's zone is
    // not changed under its other threads.
    int status = -1;
    const std::string text = runProgram({ "env", "TZ=" + (m_timeZone.empty() ? std::string("UTC") : m_timeZone), "date",
                                          "-d", "@" + std::to_string((long long)at), "+%Y-%m-%d %H:%M:%S" },
                                        &status);
    if (status != 0 || text.empty()) {
        throw std::runtime_error("date could not write the time to stop the clock at");
    }
    m_frozenAt = at;
    const std::string file = m_root + "/faketime";
    writeFile(file + ".new", text);
    std::filesystem::rename(file + ".new", file);
}

time_t DaemonHarness::fakeNow() const noexcept {
    return m_frozenAt >= 0 ? m_frozenAt : time(nullptr) + m_clockOffset;
}

void DaemonHarness::recordPresets(const std::vector<std::string>& names, const std::string& also) {
    std::filesystem::create_directories(m_media + "/plugins");
    std::filesystem::copy(sourceDir() + "/tests/fixtures/plugins/withcommands", m_media + "/plugins/withcommands",
                          std::filesystem::copy_options::recursive);
    Json::Value presets;
    for (const auto& name : names) {
        Json::Value preset;
        preset["name"] = name;
        preset["command"] = "Plugin Record";
        preset["args"].append(also.empty() ? name : name + " " + also);
        presets["commands"].append(preset);
    }
    writeFile(m_media + "/config/commandPresets.json", presets.toStyledString());
}

std::vector<std::string> DaemonHarness::recordedPresets() const {
    std::vector<std::string> recorded;
    std::istringstream lines(readFile(m_media + "/plugins/withcommands/command-record.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        recorded.push_back(parseJson(line)["argv"][1].asString());
    }
    return recorded;
}

void DaemonHarness::addHoldCommand() {
    const std::string commands = m_media + "/plugins/hold/commands";
    std::filesystem::create_directories(commands);
    writeFile(commands + "/descriptions.json", R"([{"name": "Hold", "script": "hold.sh"}])");
    writeFile(commands + "/hold.sh",
              "#!/bin/sh\ntouch '" + m_media + "/hold.started'\nread line < '" + m_media + "/hold.fifo'\n");
    std::filesystem::permissions(commands + "/hold.sh", std::filesystem::perms::owner_all);
}

namespace {

// A terminal: runs the program as the leader of the session of a new
// pseudo-terminal, shows what it writes there, and ends with its status once
// it has ended (closing the terminal then).
const char* TERMINAL = R"PY(
import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
status = None
while True:
    if status is None:
        ended, status = os.waitpid(pid, os.WNOHANG)
        status = status if ended else None
    if not select.select([fd], [], [], 0.1)[0]:
        if status is not None:
            break
        continue
    try:
        data = os.read(fd, 65536)
    except OSError:
        break
    if not data:
        break
    os.write(1, data)
if status is None:
    status = os.waitpid(pid, 0)[1]
sys.exit(os.waitstatus_to_exitcode(status))
)PY";

} // namespace

void DaemonHarness::start(const std::vector<std::string>& options) {
    std::string script = sourceDir() + "/tests/support/zuvd-ns.sh";
    std::vector<std::string> args = { "/bin/sh", script };
    if (m_terminal) {
        args.insert(args.begin(), { "/usr/bin/python3", "-c", TERMINAL });
    }
    if (m_shareNet) {
        // Never the machine's own network: it would see the daemon's
        // discovery broadcasts and probes.
        if (linkTarget("/proc/self/ns/net") == linkTarget("/proc/1/ns/net")) {
            throw std::runtime_error("a shared network namespace must be one the test made");
        }
        args.push_back("--share-net");
    }
    args.push_back(buildDir());
    args.push_back(m_www);
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The environment is built before the fork: the child only execs.
    std::vector<std::pair<std::string, std::string>> extra = m_environment;
    if (!m_netns.empty()) {
        extra.emplace_back("ZUVD_NETNS", m_netns);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : extra) {
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string out = m_root + "/stdout";
    std::string err = m_root + "/stderr";
    const rlimit openFiles{ static_cast<rlim_t>(m_openFiles), static_cast<rlim_t>(m_openFiles) };
    cpu_set_t processors;
    CPU_ZERO(&processors);
    if (m_processor >= 0) {
        CPU_SET(m_processor, &processors);
    }
    const std::vector<int> ignored = m_ignored;
    m_reaped = false;
    m_pid = fork();
    if (m_pid == 0) {
        // A group of its own, so that crash-report helpers it forks go too.
        setpgid(0, 0);
        for (int sig : ignored) {
            signal(sig, SIG_IGN);
        }
        if (m_openFiles > 0 && setrlimit(RLIMIT_NOFILE, &openFiles) != 0) {
            _exit(126);
        }
        if (m_processor >= 0 && sched_setaffinity(0, sizeof(processors), &processors) != 0) {
            _exit(126);
        }
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

bool DaemonHarness::running() {
    if (m_pid <= 0 || m_reaped) {
        return false;
    }
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_reaped = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

bool DaemonHarness::inOwnNamespace() {
    std::string pid = std::to_string(m_pid);
    std::string ns = linkTarget("/proc/" + pid + "/ns/net");
    std::string exe = linkTarget("/proc/" + pid + "/exe");
    if (ns.empty() || !endsWith(exe, "/src/zuvd")) {
        return false;
    }
    return m_shareNet ? ns == linkTarget("/proc/self/ns/net") : ns != linkTarget("/proc/self/ns/net");
}

bool DaemonHarness::waitForHttp(int seconds) {
    bool answered = false;
    waitFor(
        [&] {
            if (!running()) {
                return true; // it will not answer any more
            }
            std::string body;
            answered = inOwnNamespace() && http("GET", "/zuvd/version", body) == 200;
            return answered;
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(50));
    return answered;
}

bool DaemonHarness::comeToRest(std::chrono::milliseconds atLeast, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // The output thread wakes the loop when it ends.
    const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
    const bool outputEnded = waitFor(
        [&] {
            if (!running()) {
                return true;
            }
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
                if (readFile(task.path().string() + "/comm") == "ZUV-ChannelOut\n") {
                    return false;
                }
            }
            return !error;
        },
        left(), std::chrono::milliseconds(20));
    // A sleep seen before the answer may have begun long ago.
    if (!outputEnded || command("s").empty()) {
        return false;
    }
    return waitsInItsLoop(atLeast, left());
}

bool DaemonHarness::waitsInItsLoop(std::chrono::milliseconds atLeast, std::chrono::milliseconds limit) {
    // The main loop runs on the main thread; /proc shows the call a blocked
    // thread waits in, with its arguments (epoll_wait's fourth is the
    // time-out in milliseconds).
    const std::string file = "/proc/" + std::to_string(m_pid) + "/syscall";
    return waitFor(
        [&] {
            if (!running()) {
                return false;
            }
            long number = -1;
            unsigned long args[4] = {};
            const std::string call = readFile(file);
            if (sscanf(call.c_str(), "%ld %lx %lx %lx %lx", &number, &args[0], &args[1], &args[2], &args[3]) != 5) {
                return false;
            }
            bool epollWait = number == SYS_epoll_pwait;
#ifdef SYS_epoll_wait
            epollWait = epollWait || number == SYS_epoll_wait;
#endif
            return epollWait && (int)args[3] >= (int)atLeast.count();
        },
        limit, std::chrono::milliseconds(5));
}

int DaemonHarness::waitForExit(int seconds) {
    if (!waitFor([&] { return !running(); }, std::chrono::seconds(seconds), std::chrono::milliseconds(20))) {
        return -1;
    }
    return m_status;
}

int DaemonHarness::terminate(int seconds) {
    if (m_pid <= 0 || kill(m_pid, SIGTERM) != 0) {
        return -1;
    }
    return waitForExit(seconds);
}

namespace {

struct ZuvdChild {
    pid_t pid;
    char state;
    pid_t session;
};

// The children of this process that run zuvd.
std::vector<ZuvdChild> zuvdChildren() {
    std::vector<ZuvdChild> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = readFile(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        size_t open = stat.find('(');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        std::string comm = stat.substr(open + 1, close - open - 1);
        // After the name: state, parent, process group, session.
        char state = 0;
        pid_t ppid = 0, group = 0, session = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &group, &session) != 4) {
            continue;
        }
        if (comm == "zuvd" && ppid == getpid()) {
            found.push_back({ (pid_t)atoi(name.c_str()), state, session });
        }
    }
    return found;
}

} // namespace

bool DaemonHarness::adoptDetachedDaemon(int seconds) {
    return waitFor(
        [&] {
            for (const ZuvdChild& child : zuvdChildren()) {
                // The intermediate process of the double fork leads the new
                // session (or has not made it yet: a child that runs late)
                // and ends soon; the daemon is the one it forked, in that
                // session but not its leader, and once detached it writes
                // its id into its instance lock. Seen still running, the
                // intermediate is not the daemon.
                const std::string pid = std::to_string(child.pid);
                const bool daemon = child.session != child.pid && child.session != getsid(0) &&
                                    readFile("/proc/" + pid + "/root/run/zuvd/zuvd.lock") == pid + "\n";
                if (child.state == 'Z') {
                    waitpid(child.pid, nullptr, WNOHANG);
                } else if (m_reaped && daemon &&
                           endsWith(linkTarget("/proc/" + std::to_string(child.pid) + "/exe"), "/src/zuvd")) {
                    m_pid = child.pid;
                    m_reaped = false;
                    return true;
                }
            }
            running();
            return false;
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(20));
}

int DaemonHarness::run(const std::vector<std::string>& options, int seconds) {
    start(options);
    return waitForExit(seconds);
}

std::string DaemonHarness::output() const {
    return readFile(outputFile());
}

std::string DaemonHarness::outputFile() const {
    return m_root + "/stdout";
}

std::string DaemonHarness::errors() const {
    return readFile(m_root + "/stderr");
}

namespace {

// A TCP socket in the network namespace of the process: made by a thread
// that enters the namespace (a thread's network namespace is its own), and
// it stays there when the thread ends.
int socketInNetworkOf(pid_t pid) {
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
        return -1;
    }
    int fd = -1;
    std::thread([&] {
        if (setns(ns, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
    }).join();
    close(ns);
    return fd;
}

curl_socket_t openDaemonSocket(void* pid, curlsocktype purpose, curl_sockaddr* address) {
    if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) {
        return CURL_SOCKET_BAD;
    }
    int fd = socketInNetworkOf(*static_cast<pid_t*>(pid));
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t appendAnswer(char* data, size_t size, size_t count, void* answer) {
    static_cast<std::string*>(answer)->append(data, size * count);
    return size * count;
}

} // namespace

int DaemonHarness::http(const std::string& method, const std::string& path, std::string& body,
                        const std::string& requestBody, std::string* contentType, long seconds) {
    // Never reach into a namespace that is not the daemon's own yet.
    if (!inOwnNamespace()) {
        return 0;
    }
    // In this process, on a socket made in the daemon's namespace: a curl
    // and an nsenter started for each request cost a test that polls the
    // daemon more processor time than the daemon itself.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURL* curl = initialised ? curl_easy_init() : nullptr;
    if (!curl) {
        return 0;
    }
    pid_t pid = m_pid;
    std::string answer;
    const std::string url = "http://127.0.0.1:32322" + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &openDaemonSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &pid);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (!requestBody.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)requestBody.size());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, requestBody.data());
    }
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode result = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK && code != 0) {
        // An answer that came and was then cut off: its status is no test's
        // to accept, as a 200 over half a document passes a check of a field
        // or two. What came is in the body; the status and the cause go to
        // the test's output.
        fprintf(stderr, "HTTP %s %s: the answer (status %ld, %zu bytes) was cut off: %s\n", method.c_str(),
                path.c_str(), code, answer.size(), error[0] ? error : curl_easy_strerror(result));
        code = -1;
    }
    if (contentType) {
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        *contentType = type ? type : "";
    }
    curl_easy_cleanup(curl);
    body = std::move(answer);
    return (int)code;
}

std::string DaemonHarness::command(const std::string& request) {
    if (!inOwnNamespace()) {
        return "";
    }
    // Bound in the daemon's /run/zuvd, as the command-line utility binds,
    // through the daemon's root as /proc shows it: the daemon answers to
    // that path, which leads it to the same place.
    static std::atomic<int> serial{ 0 };
    const std::string run = "/proc/" + std::to_string(m_pid) + "/root/run/zuvd/";
    const std::string self = run + "ZUV-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    const std::string daemon = run + "ZUVD";
    sockaddr_un own = {};
    sockaddr_un to = {};
    if (self.size() >= sizeof(own.sun_path) || daemon.size() >= sizeof(to.sun_path)) {
        return "";
    }
    own.sun_family = AF_UNIX;
    to.sun_family = AF_UNIX;
    memcpy(own.sun_path, self.c_str(), self.size() + 1);
    memcpy(to.sun_path, daemon.c_str(), daemon.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "";
    }
    std::string reply;
    if (bind(fd, (sockaddr*)&own, sizeof(own)) == 0) {
        if (sendto(fd, request.data(), request.size(), 0, (sockaddr*)&to, sizeof(to)) == (ssize_t)request.size()) {
            pollfd p = { fd, POLLIN, 0 };
            if (poll(&p, 1, 10000) == 1) {
                std::string buffer(65536, '\0');
                ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    reply.assign(buffer.data(), (size_t)n);
                }
            }
        }
        unlink(self.c_str());
    }
    close(fd);
    return reply;
}

std::string DaemonHarness::runBeside(const std::vector<std::string>& argv, int* status) {
    if (!inOwnNamespace()) {
        return "";
    }
    std::vector<std::string> full = { "nsenter", "-t", std::to_string(m_pid), "-n", "-m" };
    full.insert(full.end(), argv.begin(), argv.end());
    return runProgram(full, status);
}

std::string OneUniverseOutput(int channels, const std::string& address) {
    const std::string count = std::to_string(channels);
    return R"({"channelOutputs":[{"type":"universes","enabled":1,"interface":"eth0","startChannel":1,"channelCount":)" +
           count + R"(,"universes":[{"type":1,"id":1,"channelCount":)" + count + R"(,"startChannel":1,"address":")" +
           address + R"("}]}]})";
}

} // namespace zuvtest
