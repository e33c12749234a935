/*
 * Runs an external program without a shell and collects its output and wait status. RunProgram
 * prepares the path, argument vector and pipes, then forks a helper, which forks the program
 * itself and waits for it. The output pipe is read until its last writer closes it; only then is
 * the raw status taken from a second pipe. With a keepGoing callback, helper and program share a
 * process group that the caller can kill as one.
 */
#include "CapeProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "SystemHandles.h"

extern char** environ;

namespace {

// Output past this is still read but dropped, so a talkative program does not block on a full
// pipe.
constexpr size_t OUTPUT_LIMIT = 64 * 1024;

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// Plain pointers and numbers into RunProgram's locals, filled in before the fork so that the
// helper needs no allocation.
struct HelperSetup {
    const char* program;
    char* const* argv;
    const char* directory;
    int input;
    int output;
    bool withStandardError;
    int statusFd;
    bool ownGroup;
    long long maxFileSize;
};

// Only async-signal-safe calls from here on: the process may have threads.
[[noreturn]] void runHelper(const HelperSetup& h) {
    if (h.ownGroup) {
        setpgid(0, 0);
    }
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    // Ignored signals stay ignored across execve, so the program would inherit them. The helper
    // needs the reset too: with SIGCHLD ignored, its waitpid would get no status.
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &deflt, nullptr); // SIGKILL and SIGSTOP refuse; that is fine
    }
    // The signal mask also survives execve; a signal blocked by the calling thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // _Fork runs no fork handlers: this process is a copy of a threaded one.
    pid_t pid = _Fork();
    if (pid == 0) {
        dup2(h.input, STDIN_FILENO);
        dup2(h.output, STDOUT_FILENO);
        if (h.withStandardError) {
            dup2(h.output, STDERR_FILENO);
        }
        close_range(STDERR_FILENO + 1, ~0U, 0);
        if (h.directory && chdir(h.directory) != 0) {
            _exit(127);
        }
        if (h.maxFileSize > 0) {
            // Soft and hard limit are equal, so raising the limit again takes privilege.
            const struct rlimit size = { (rlim_t)h.maxFileSize, (rlim_t)h.maxFileSize };
            const struct rlimit noCore = { 0, 0 };
            if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_CORE, &noCore) != 0) {
                _exit(127);
            }
        }
        execve(h.program, h.argv, environ);
        _exit(127);
    }
    close(h.output);
    // Nothing of the caller's stays open in the helper (its sockets, its
    // instance lock): a caller that ends while a program runs must not be
    // kept alive in them.
    int statusFd = h.statusFd;
    if (statusFd != STDERR_FILENO + 1) {
        statusFd = dup2(statusFd, STDERR_FILENO + 1);
    }
    close_range(STDERR_FILENO + 2, ~0U, 0);
    // The raw wait status; nothing when the program was not started or lost.
    if (pid > 0) {
        int raw = 0;
        pid_t r;
        do {
            r = waitpid(pid, &raw, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            ssize_t ignored = write(statusFd, &raw, sizeof(raw));
            (void)ignored;
        }
    }
    // _exit leaves out the exit handlers and the stdio buffers copied from the caller, which could
    // otherwise be flushed twice.
    _exit(0);
}

} // namespace

std::string FindProgram(const std::string& name) {
    if (name.empty()) {
        return "";
    }
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    // The <= lets a trailing colon count as an empty part, meaning the current directory: for
    // "/bin:" the second pass starts at 5, the string's size, and tries "./" plus the name.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

ProgramRun RunProgram(const std::vector<std::string>& arguments, const std::string& directory, bool withStandardError,
                      const ProgramLimits& limits) {
    ProgramRun run;
    if (arguments.empty()) {
        return run;
    }
    // Everything the children need is made before the fork.
    std::string program = FindProgram(arguments[0]);
    if (program.empty()) {
        program = arguments[0]; // execve fails, and the run reports status 127
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    FileDescriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Pipe out, status;
    if (!input.valid() || !out.open() || !status.open()) {
        return run;
    }
    const bool watched = static_cast<bool>(limits.keepGoing);
    const HelperSetup setup = { .program = program.c_str(),
                                .argv = argv.data(),
                                .directory = directory.empty() ? nullptr : directory.c_str(),
                                .input = input.get(),
                                .output = out.write.get(),
                                .withStandardError = withStandardError,
                                .statusFd = status.write.get(),
                                .ownGroup = watched,
                                .maxFileSize = limits.maxFileSize };
    pid_t helper = fork();
    if (helper < 0) {
        return run;
    }
    if (helper == 0) {
        runHelper(setup);
    }
    if (watched) {
        setpgid(helper, helper); // also here: the group must exist before a kill
    }
    run.started = true;
    // The caller's own write ends must go, or the reads below would never reach end of file.
    out.write.reset();
    status.write.reset();

    char buffer[4096];
    for (;;) {
        if (watched) {
            pollfd p = { out.read.get(), POLLIN, 0 };
            // At least 1 ms: 0 would spin and a negative timeout would wait without end. Ready
            // output also wakes the poll, so keepGoing may be asked sooner than the interval.
            const int ready = poll(&p, 1, std::max(1, limits.checkIntervalMs));
            if (!run.stopped && !limits.keepGoing()) {
                run.stopped = true;
                // The negative number addresses the whole group, helper included. A helper killed
                // here may send no status, which leaves exitStatus at -1.
                kill(-helper, SIGKILL);
            }
            if (ready <= 0) {
                continue; // the output closes when the last of the group is gone
            }
        }
        ssize_t n = read(out.read.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // With 65000 bytes held, a read of 4096 adds only the 536 that remain up to 65536.
        if (run.output.size() < OUTPUT_LIMIT) {
            run.output.append(buffer, std::min<size_t>((size_t)n, OUTPUT_LIMIT - run.output.size()));
        }
    }
    int raw = 0;
    ssize_t got;
    do {
        got = read(status.read.get(), &raw, sizeof(raw));
    } while (got < 0 && errno == EINTR);
    // End of file instead of a full status means the program was not forked or the helper ended
    // before reporting; exitStatus then stays -1. A normal exit with 3 gives exitStatus 3; a death
    // by signal 9 gives endSignal 9 and leaves exitStatus at -1.
    if (got == (ssize_t)sizeof(raw)) {
        if (WIFEXITED(raw)) {
            run.exitStatus = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
            run.endSignal = WTERMSIG(raw);
        }
    }
    // Gone already when the kernel reaps this process's children.
    while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return run;
}
