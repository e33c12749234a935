/*
 * Runs an external program to its end with its standard input and output on pipes, and builds HTTP
 * requests with curl on top of that. A request body travels in through standard input, the status
 * and content type come back on standard output, and the answer's body comes back through a file
 * in a temporary directory, so the two cannot mix.
 */
#include "support/CurlClient.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

extern char** environ;

namespace zuvtest {

std::string runProgram(const std::vector<std::string>& argv, int* status, const std::string& input) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the spare pipe ends out of the child. If it inherited in[1], it would
    // hold its own input open and not see the end of it.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The read loop below ends at end of file, which comes only once no write end is open, this
    // one included.
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
        close(out[0]);
        close(in[1]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // Fed from a second thread, because a child that fills its output pipe before it has read all
    // its input would otherwise block against us.
    std::thread writer([fd = in[1], &input] {
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::string result;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    writer.join();
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (status) {
        *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    return result;
}

HttpAnswer curlRequest(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::vector<std::string>& extraArgs) {
    TempDir dir;
    std::string bodyFile = dir.file("body");
    std::vector<std::string> argv = { "curl",       "-s", "-g",
                                      "--max-time", "20", "-o",
                                      bodyFile,     "-w", "%{http_code}\n%{content_type}" };
    // With -I curl expects no body; -X HEAD would leave it waiting for one.
    if (method == "HEAD") {
        argv.push_back("-I");
    } else if (method != "GET") {
        argv.insert(argv.end(), { "-X", method, "--data-binary", "@-" });
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    std::string meta = runProgram(argv, nullptr, method == "GET" || method == "HEAD" ? "" : body);
    HttpAnswer a;
    auto nl = meta.find('\n');
    // The text is "200\ntext/html", say. Without an answer curl prints 000, which becomes 0.
    a.status = std::atoi(meta.substr(0, nl).c_str());
    if (nl != std::string::npos) {
        a.contentType = meta.substr(nl + 1);
    }
    a.body = readFile(bodyFile);
    return a;
}

} // namespace zuvtest
