#include "CrashHandler.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Sequence.h"
#include "SignalPipe.h"
#include "Warnings.h"
#include "ZUVDMain.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "version.h"

namespace {

const int SAVED_SIGNALS[] = { SIGFPE, SIGILL, SIGBUS, SIGSEGV, SIGABRT };
constexpr int SAVED_COUNT = sizeof(SAVED_SIGNALS) / sizeof(SAVED_SIGNALS[0]);
struct sigaction savedActions[SAVED_COUNT];
bool s_savedHandlers = false;
// Whether a hang-up stops the daemon: SIGHUP had its default action at start.
bool hangUpStops = false;

// The kernel id of the thread making a report, 0 when none is made. A
// thread id rather than a flag: a fault inside the report itself must end
// the process, while a fault on another thread waits for the report.
std::atomic<pid_t> reportingThread{ 0 };

pid_t currentThreadId() {
    return (pid_t)syscall(SYS_gettid);
}

// Big enough for the handler's own frames plus the logger's; a stack
// overflow on the main thread still gets its report.
alignas(16) char alternateStack[256 * 1024];

void deferSignal(int signal) {
    SignalPipe::Notify(signal);
}

// A write to a pipe or socket whose reader has gone (a closed terminal
// program, an HTTP client that left) fails with EPIPE and is that write's
// error; the signal's default action would end the show. A handler rather
// than SIG_IGN: an ignored signal stays ignored in every program the daemon
// executes, a handled one is reset to its default there.
void brokenPipe(int) {
}

// True when a debugger or tracer is attached already (gdb could not attach).
bool isBeingTraced() {
    FILE* f = fopen("/proc/self/status", "re");
    if (!f) {
        return false;
    }
    char line[256];
    int tracer = 0;
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            tracer = atoi(line + 10);
            break;
        }
    }
    fclose(f);
    return tracer != 0;
}

pid_t forkSleeper(int seconds) {
    pid_t pid = fork();
    if (pid == 0) {
        sleep(seconds);
        _exit(0);
    }
    return pid;
}

// Runs gdb against this process beside two timers: after 10 s the children
// of gdb are killed, after 20 s gdb itself. Runs in the forked watchdog.
[[noreturn]] void runWatchdog(char* const gdbArgs[], pid_t self) {
    // The daemon's SIGCHLD setting reaps children on its own; the watchdog
    // must see its own children end.
    struct sigaction child = {};
    child.sa_handler = SIG_DFL;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);
    pid_t timer10 = forkSleeper(10);
    pid_t timer20 = timer10 > 0 ? forkSleeper(20) : -1;
    pid_t reporter = -1;
    if (timer20 > 0) {
        reporter = fork();
        if (reporter == 0) {
            unlink(ZUVD_CRASH_LOG);
            int fd = open(ZUVD_CRASH_LOG, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2) {
                    close(fd);
                }
            }
            execvp(gdbArgs[0], gdbArgs);
            _exit(127);
        }
    }
    if (timer10 <= 0 || timer20 <= 0 || reporter <= 0) {
        for (pid_t p : { timer10, timer20, reporter }) {
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
        _exit(1);
    }
    char reporterText[16];
    snprintf(reporterText, sizeof(reporterText), "%d", (int)reporter);
    bool alive10 = true, alive20 = true, aliveReporter = true;
    while (alive10 || alive20 || aliveReporter) {
        if (aliveReporter && waitpid(reporter, nullptr, WNOHANG) == reporter) {
            aliveReporter = false;
            if (alive10) {
                kill(timer10, SIGKILL);
            }
            if (alive20) {
                kill(timer20, SIGKILL);
            }
        }
        if (alive10 && waitpid(timer10, nullptr, WNOHANG) == timer10) {
            alive10 = false;
            if (aliveReporter) {
                // gdb hangs: end whatever it started, it then ends itself.
                pid_t p = fork();
                if (p == 0) {
                    execlp("pkill", "pkill", "-KILL", "-P", reporterText, (char*)nullptr);
                    _exit(127);
                }
                if (p > 0) {
                    waitpid(p, nullptr, 0);
                }
            }
        }
        if (alive20 && waitpid(timer20, nullptr, WNOHANG) == timer20) {
            alive20 = false;
            if (aliveReporter) {
                kill(reporter, SIGKILL);
            }
            if (alive10) {
                kill(timer10, SIGKILL);
            }
        }
        usleep(100000);
    }
    _exit(1);
}

void debuggerReport(const char* exePath, const char* pidText) {
    unlink(ZUVD_CRASH_LOG);
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    char* gdbArgs[] = {
        (char*)"gdb",    (char*)"--batch",      (char*)"-n",    (char*)"-ex", (char*)"thread apply all bt",
        (char*)"-ex",    (char*)"info threads", (char*)"-ex",   (char*)"bt",  (char*)"-ex",
        (char*)"detach", (char*)exePath,        (char*)pidText, nullptr
    };
    pid_t self = getpid();
    pid_t watchdog = fork();
    if (watchdog == 0) {
        runWatchdog(gdbArgs, self);
    }
    if (watchdog > 0) {
        while (waitpid(watchdog, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// The crash log's contents when it holds something.
std::string readCrashLog() {
    struct stat st;
    if (stat(ZUVD_CRASH_LOG, &st) != 0 || st.st_size == 0) {
        return "";
    }
    return GetFileContents(ZUVD_CRASH_LOG);
}

// gdb's report, one log line for each of its lines: each is escaped and
// bounded on its own, so the report of many threads is kept whole.
void logStack(const std::string& stack) {
    LogErr(VB_GENERAL, "Stack: \n");
    for (size_t start = 0; start < stack.size();) {
        const size_t end = std::min(stack.find('\n', start), stack.size());
        LogErr(VB_GENERAL, stack.substr(start, end - start) + "\n");
        start = end + 1;
    }
}

void backtraceReport() {
    void* frames[128];
    int count = backtrace(frames, 128);
    char** symbols = backtrace_symbols(frames, count);
    int fd = open(ZUVD_CRASH_LOG, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (int i = 0; i < count; ++i) {
        const char* text = symbols ? symbols[i] : "?";
        LogErr(VB_GENERAL, "  %s\n", text);
        printf("  %s\n", text);
        if (fd >= 0) {
            ssize_t r = write(fd, text, strlen(text));
            r = write(fd, "\n", 1);
            (void)r;
        }
    }
    fflush(stdout);
    if (fd >= 0) {
        ssize_t r = write(fd, "\n", 1);
        (void)r;
        close(fd);
    }
    free(symbols);
}

// Runs the program with its arguments in the directory, output discarded,
// and waits for it. The argument arrays are built before the fork.
void runInDirectory(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const char* cwd = dir.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        if (chdir(cwd) != 0) {
            _exit(1);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void crashArchive(int shareLevel) {
    const std::string mediaDir = getZUVMediaDir();
    const std::string crashDir = mediaDir + "/crashes";
    mkdir(crashDir.c_str(), 0775);
    SetFilePerms(crashDir, true);
    if (PruneCrashDirectory(crashDir, 10)) {
        LogErr(VB_GENERAL, "Very recent crash report found, not uploading\n");
        return;
    }
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &tmNow);
    const std::string archive = CrashArchiveName(getZUVVersion(), SystemUUID, stamp);
    runInDirectory(mediaDir, { "/bin/sh", "-c", CrashZipCommand(archive, shareLevel) });
    SetFilePerms(mediaDir + "/" + archive, false);

    // Nothing leaves the machine unless a report server is configured.
    std::string server = getSetting("CrashReportServer");
    if (!server.empty()) {
        runInDirectory(mediaDir,
                       { "curl", "-s", "-m", "60", "-F", "userfile=@" + archive, server + "/crashUpload/index.php" });
    }
}

} // namespace

bool PruneCrashDirectory(const std::string& dir, size_t keep) {
    std::vector<std::string> names;
    bool recent = false;
    time_t now = time(nullptr);
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
                continue;
            }
            names.emplace_back(e->d_name);
            struct stat st;
            std::string path = dir + "/" + e->d_name;
            if (stat(path.c_str(), &st) == 0 && now - st.st_mtime < 60) {
                recent = true;
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (size_t i = 0; names.size() - i > keep; ++i) {
        std::string path = dir + "/" + names[i];
        unlink(path.c_str());
    }
    return recent;
}

std::string CrashArchiveName(const std::string& version, const std::string& uuid, const std::string& stamp) {
    // The name goes through the shell and curl's form syntax: only plain
    // characters of the setting and version texts are kept.
    auto plain = [](std::string text) {
        for (char& c : text) {
            if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') {
                c = '_';
            }
        }
        return text;
    };
    return "crashes/zuv-BBB-" + plain(version) + "-" + plain(uuid) + "-" + plain(stamp) + ".zip";
}

std::string CrashZipCommand(const std::string& archive, int shareLevel) {
    std::string cmd = "zip -r " + archive + " " ZUVD_CRASH_LOG;
    if (shareLevel != 1) {
        cmd += " settings";
    }
    if (shareLevel != 1 && shareLevel != 2) {
        cmd += " config tmp logs/zuvd.log logs/apache2-error.log playlists /etc/zuvd";
    }
    return cmd;
}

bool HangUpStops() {
    return hangUpStops;
}

bool setupExceptionHandlers() {
    if (s_savedHandlers) {
        bool ok = true;
        for (int i = 0; i < SAVED_COUNT; ++i) {
            ok = sigaction(SAVED_SIGNALS[i], &savedActions[i], nullptr) == 0 && ok;
        }
        s_savedHandlers = false;
        if (!ok) {
            LogWarn(VB_GENERAL, "Failed to install default signal handlers.\n");
        }
        return ok;
    }

    bool ok = SignalPipe::Init();
    stack_t ss = {};
    ss.ss_sp = alternateStack;
    ss.ss_size = sizeof(alternateStack);
    ok = sigaltstack(&ss, nullptr) == 0 && ok;

    struct sigaction action = {};
    action.sa_handler = handleCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (int i = 0; i < SAVED_COUNT; ++i) {
        ok = sigaction(SAVED_SIGNALS[i], &action, &savedActions[i]) == 0 && ok;
    }

    struct sigaction deferred = {};
    deferred.sa_handler = deferSignal;
    sigemptyset(&deferred.sa_mask);
    deferred.sa_flags = SA_RESTART;
    ok = sigaction(SIGQUIT, &deferred, nullptr) == 0 && ok;
    ok = sigaction(SIGUSR1, &deferred, nullptr) == 0 && ok;
    // The hang-up of the terminal the daemon was started from stops it in
    // order, as SIGTERM does; but only where it would have ended it: a
    // daemon started to ignore it (nohup, a service manager) plays on. An
    // ignored signal stays ignored through exec, so a restart keeps what the
    // first start inherited, and the scripts start with every action at its
    // default all the same (ChildSpawn).
    struct sigaction inherited = {};
    hangUpStops = sigaction(SIGHUP, nullptr, &inherited) == 0 && !(inherited.sa_flags & SA_SIGINFO) &&
                  inherited.sa_handler == SIG_DFL;
    if (hangUpStops) {
        ok = sigaction(SIGHUP, &deferred, nullptr) == 0 && ok;
    }

    struct sigaction broken = {};
    broken.sa_handler = brokenPipe;
    sigemptyset(&broken.sa_mask);
    broken.sa_flags = SA_RESTART;
    ok = sigaction(SIGPIPE, &broken, nullptr) == 0 && ok;

    struct sigaction child = {};
    child.sa_handler = SIG_DFL;
    sigemptyset(&child.sa_mask);
    child.sa_flags = SA_NOCLDWAIT;
    ok = sigaction(SIGCHLD, &child, nullptr) == 0 && ok;

    s_savedHandlers = true;
    if (!ok) {
        LogWarn(VB_GENERAL, "Failed to install our signal handler.\n");
    }
    return ok;
}

namespace {

void writeReport(int signal) {
    int shareLevel = getSettingInt("ShareCrashData", 3);
    LogErr(VB_GENERAL, "Crash handler called:  %d\n", signal);
    std::string playing;
    if (sequence && sequence->TryGetSequenceName(playing) && !playing.empty()) {
        LogErr(VB_GENERAL, "   while playing  %s  at  %d ms\n", playing.c_str(), sequence->seqMSElapsed.load());
    }

    char pidText[16];
    snprintf(pidText, sizeof(pidText), "%d", (int)getpid());
    char exePath[512];
    ssize_t n = readlink("/proc/self/exe", exePath, sizeof(exePath) - 1);
    exePath[n > 0 ? n : 0] = 0;

    bool haveStack = false;
    if (!isBeingTraced()) {
        debuggerReport(exePath, pidText);
        std::string stack = readCrashLog();
        if (!stack.empty()) {
            logStack(stack);
            haveStack = true;
        }
    }
    if (!haveStack) {
        backtraceReport();
    }
    if (shareLevel > 0) {
        crashArchive(shareLevel);
    }
}

} // namespace

void WriteCrashReport(int signal) {
    pid_t none = 0;
    if (!reportingThread.compare_exchange_strong(none, currentThreadId())) {
        return;
    }
    writeReport(signal);
    reportingThread = 0;
    runMainZUVDLoop = 0;
}

void handleCrash(int signal) {
    const pid_t self = currentThreadId();
    for (int waited = 0;; ++waited) {
        pid_t holder = 0;
        if (reportingThread.compare_exchange_strong(holder, self)) {
            break;
        }
        // A fault inside our own report (a service it reads is gone):
        // returning would run the faulting instruction again for ever.
        if (holder == self || waited >= 120) {
            _exit(255);
        }
        // Another thread reports: a fatal report ends the process, a QUIT
        // or USR1 report ends and leaves the report to this thread. Its gdb
        // watchdog gives up after 20 s, so the wait is bounded.
        sleep(1);
    }
    writeReport(signal);
    // The notify thread is not stopped first: joining it from a signal
    // handler could hang the crashed process on a lock it holds.
    WarningHolder::writeWarningsFile(std::string("['ZUVD has crashed.  Check crash reports.']"));
    _exit(255);
}
