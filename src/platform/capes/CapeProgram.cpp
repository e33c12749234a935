#include "CapeProgram.h"

#include <fcntl.h>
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

// Only async-signal-safe calls from here on: the process may have threads.
[[noreturn]] void runHelper(const char* program, char* const argv[], const char* directory, int input, int output,
                            bool withStandardError, int statusFd) {
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &deflt, nullptr); // SIGKILL and SIGSTOP refuse; that is fine
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // _Fork runs no fork handlers: this process is a copy of a threaded one.
    pid_t pid = _Fork();
    if (pid == 0) {
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        if (withStandardError) {
            dup2(output, STDERR_FILENO);
        }
        close_range(STDERR_FILENO + 1, ~0U, 0);
        if (directory && chdir(directory) != 0) {
            _exit(127);
        }
        execve(program, argv, environ);
        _exit(127);
    }
    close(output);
    int status = -1;
    if (pid > 0) {
        int raw = 0;
        pid_t r;
        do {
            r = waitpid(pid, &raw, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid && WIFEXITED(raw)) {
            status = WEXITSTATUS(raw);
        }
    }
    ssize_t ignored = write(statusFd, &status, sizeof(status));
    (void)ignored;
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

ProgramRun RunProgram(const std::vector<std::string>& arguments, const std::string& directory,
                      bool withStandardError) {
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
    pid_t helper = fork();
    if (helper < 0) {
        return run;
    }
    if (helper == 0) {
        runHelper(program.c_str(), argv.data(), directory.empty() ? nullptr : directory.c_str(), input.get(),
                  out.write.get(), withStandardError, status.write.get());
    }
    run.started = true;
    out.write.reset();
    status.write.reset();

    char buffer[4096];
    for (;;) {
        ssize_t n = read(out.read.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (run.output.size() < OUTPUT_LIMIT) {
            run.output.append(buffer, std::min<size_t>((size_t)n, OUTPUT_LIMIT - run.output.size()));
        }
    }
    int code = -1;
    ssize_t got;
    do {
        got = read(status.read.get(), &code, sizeof(code));
    } while (got < 0 && errno == EINTR);
    run.exitStatus = got == (ssize_t)sizeof(code) ? code : -1;
    // Gone already when the kernel reaps this process's children.
    while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return run;
}
