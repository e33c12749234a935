#include "integration/DaemonHarness.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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

// Sends one datagram from a socket bound inside the daemon's /run/zuvd, as
// the command-line utility does, and prints the reply.
const char* COMMAND_CLIENT = R"PY(
import os, socket, sys
path = "/run/zuvd/ZUV-test-%d" % os.getpid()
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
try:
    s.settimeout(10)
    s.sendto(sys.argv[1].encode(), "/run/zuvd/ZUVD")
    sys.stdout.write(s.recv(65536).decode())
finally:
    os.unlink(path)
)PY";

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

void DaemonHarness::fakeClock(const std::string& localStart, const std::string& timeZone) {
    setEnvironment("TZ", timeZone);
    // libfaketime reads an absolute start in the process's own time zone.
    setEnvironment("FAKETIME", "@" + localStart);
    setEnvironment("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    setEnvironment("NO_FAKE_STAT", "1");
    // Preloaded into zuvd alone (see zuvd-ns.sh), not the tools before it.
    setEnvironment("ZUVD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1");
}

void DaemonHarness::start(const std::vector<std::string>& options) {
    std::string script = sourceDir() + "/tests/support/zuvd-ns.sh";
    std::vector<std::string> args = { "/bin/sh", script };
    if (m_shareNet) {
        // Never the machine's own network: it would see the daemon's
        // discovery broadcasts and probes.
        if (linkTarget("/proc/self/ns/net") == linkTarget("/proc/1/ns/net"))
            throw std::runtime_error("a shared network namespace must be one the test made");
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
    if (!m_netns.empty())
        extra.emplace_back("ZUVD_NETNS", m_netns);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : extra)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& [name, value] : extra)
        env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = m_root + "/stdout";
    std::string err = m_root + "/stderr";
    m_reaped = false;
    m_pid = fork();
    if (m_pid == 0) {
        // A group of its own, so that crash-report helpers it forks go too.
        setpgid(0, 0);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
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
    if (ns.empty() || !endsWith(exe, "/src/zuvd"))
        return false;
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

// The children of this process that run zuvd: (pid, state letter).
std::vector<std::pair<pid_t, char>> zuvdChildren() {
    std::vector<std::pair<pid_t, char>> found;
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
        char state = stat[close + 2];
        pid_t ppid = (pid_t)atoi(stat.c_str() + close + 4);
        if (comm == "zuvd" && ppid == getpid()) {
            found.emplace_back((pid_t)atoi(name.c_str()), state);
        }
    }
    return found;
}

} // namespace

bool DaemonHarness::adoptDetachedDaemon(int seconds) {
    return waitFor(
        [&] {
            for (auto [pid, state] : zuvdChildren()) {
                if (state == 'Z') {
                    // The intermediate process of the double fork.
                    waitpid(pid, nullptr, WNOHANG);
                } else if (m_reaped && endsWith(linkTarget("/proc/" + std::to_string(pid) + "/exe"), "/src/zuvd")) {
                    m_pid = pid;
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
    return readFile(m_root + "/stdout");
}

std::string DaemonHarness::errors() const {
    return readFile(m_root + "/stderr");
}

int DaemonHarness::http(const std::string& method, const std::string& path, std::string& body,
                        const std::string& requestBody, std::string* contentType) {
    // Never reach into a namespace that is not the daemon's own yet.
    if (!inOwnNamespace()) {
        return 0;
    }
    std::vector<std::string> argv = { "nsenter", "-t", std::to_string(m_pid), "-n", "curl", "-s", "-g",
                                      "--max-time", "20", "-X", method, "-w", "\n%{content_type}\n%{http_code}" };
    if (!requestBody.empty()) {
        // Large bodies go through a file: an argument list has its limits.
        argv.push_back("--data-binary");
        if (requestBody.size() > 64 * 1024) {
            std::string file = m_root + "/request-body";
            writeFile(file, requestBody);
            argv.push_back("@" + file);
        } else {
            argv.push_back(requestBody);
        }
    }
    argv.push_back("http://127.0.0.1:32322" + path);
    std::string out = runProgram(argv);
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos || nl == 0) {
        return 0;
    }
    size_t typeStart = out.rfind('\n', nl - 1);
    if (typeStart == std::string::npos) {
        return 0;
    }
    if (contentType) {
        *contentType = out.substr(typeStart + 1, nl - typeStart - 1);
    }
    body = out.substr(0, typeStart);
    return atoi(out.c_str() + nl + 1);
}

std::string DaemonHarness::command(const std::string& request) {
    return runBeside({ "python3", "-c", COMMAND_CLIENT, request });
}

std::string DaemonHarness::runBeside(const std::vector<std::string>& argv, int* status) {
    if (!inOwnNamespace()) {
        return "";
    }
    std::vector<std::string> full = { "nsenter", "-t", std::to_string(m_pid), "-n", "-m" };
    full.insert(full.end(), argv.begin(), argv.end());
    return runProgram(full, status);
}

} // namespace zuvtest
