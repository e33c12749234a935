#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zuvtest {

// One zuvd started from the build tree as an installation, in network and
// mount namespaces of its own, with a private installation www directory and
// media directory under the build tree (the daemon's /tmp is private).
class DaemonHarness {
public:
    DaemonHarness();
    ~DaemonHarness();
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    const std::string& mediaDir() const noexcept { return m_media; }
    const std::string& wwwDir() const noexcept { return m_www; }
    // Runs the daemon in the caller's network namespace instead of one of
    // its own, so that peers the test joined to it are reachable. The caller
    // must be in a namespace it made: start() refuses the machine's own.
    void shareNetworkNamespace() noexcept { m_shareNet = true; }
    // Appends "name = \"value\"" to the media directory's settings file.
    void setSetting(const std::string& name, const std::string& value);
    // Runs the daemon in the named network namespace (made by the test, with
    // links to peers) instead of a new one with only loopback.
    void setNetNamespace(const std::string& name) { m_netns = name; }
    // An environment variable for the daemon's process.
    void setEnvironment(const std::string& name, const std::string& value);
    // The daemon starts with this limit of open files, soft and hard (as
    // under `ulimit -n`), so that it cannot raise it.
    void limitOpenFiles(long limit) noexcept { m_openFiles = limit; }
    // The daemon runs on this one processor only (as under `taskset -c`).
    void pinToProcessor(int processor) noexcept { m_processor = processor; }
    // The daemon starts with the signal ignored, as under `nohup` for SIGHUP.
    void ignoreAtStart(int signal) { m_ignored.push_back(signal); }
    // The daemon starts as the leader of a terminal's session, as from
    // `ssh -t host zuvd -d`: on a pseudo-terminal that a python3 stand-in for
    // the terminal holds, copying what it shows to standard output. The
    // stand-in ends when that first process ends, and its exit status is
    // that process's.
    void leadTerminalSession() noexcept { m_terminal = true; }
    // A shell command run in the daemon's namespaces, on its private /tmp,
    // /run/zuvd and /dev/shm, just before the daemon starts there.
    void beforeStart(const std::string& shellCommand) { setEnvironment("ZUVD_BEFORE", shellCommand); }
    // The daemon's next start sees a wall clock that reads `start` and runs
    // on from there, its local time in the time zone; its monotonic clock is
    // the real one.
    void fakeClock(time_t start, const std::string& timeZone);
    // Sets that wall clock of the running daemon to `now`: the daemon reads
    // it within a second.
    void moveClock(time_t now);
    // Stops that wall clock at `at` until the next moveClock: the daemon
    // reads it within a second and from then on sees that second, however
    // long it takes over what it does in it (a restart, a slow start).
    void freezeClock(time_t at);
    // What that wall clock reads now (the real clock before any fakeClock).
    time_t fakeNow() const noexcept;

    // Presets of the given names, each running the fixture plug-in's
    // "Plugin Record" command with its name as the argument, followed by a
    // space and `also` (keywords and all) when that is not empty. The daemon
    // waits for plug-in commands, so a preset that ran is on record once the
    // daemon has stopped.
    void recordPresets(const std::vector<std::string>& names, const std::string& also = "");
    // The arguments the presets of recordPresets recorded, in the order they
    // ran.
    std::vector<std::string> recordedPresets() const;
    // A plug-in command "Hold" that creates <media>/hold.started and then
    // waits for a line on the named pipe <media>/hold.fifo, which the test
    // makes: it holds the preset thread until the test lets it go.
    void addHoldCommand();

    // Starts the daemon with the options; standard output and error go to
    // files. Returns at once.
    void start(const std::vector<std::string>& options);
    // Waits (up to the limit) until the daemon answers HTTP; false otherwise.
    bool waitForHttp(int seconds = 60);
    // Waits (up to the limit) until the daemon is at rest: its channel-output
    // thread has ended for want of anything to send, and its main loop, made
    // to pass once after that (a status request on the command socket, which
    // the loop serves), has gone to sleep again for at least `atLeast` (its
    // main thread blocked in the wait for its descriptors with that
    // time-out, as /proc shows). It sleeps on unless something wakes it.
    bool comeToRest(std::chrono::milliseconds atLeast, int seconds = 60);
    // Waits (up to the limit) until the main loop is in its wait for its
    // descriptors with a time-out of at least `atLeast`, as /proc shows it.
    bool waitsInItsLoop(std::chrono::milliseconds atLeast, std::chrono::milliseconds limit);
    // Waits for the process to end; its exit status, or -1 when it did not
    // end in time or was killed by a signal.
    int waitForExit(int seconds = 60);
    // Asks the daemon to shut down (SIGTERM) and waits for it: its exit
    // status, 0 for a clean shutdown; -1 when the signal could not be sent.
    int terminate(int seconds = 60);
    pid_t pid() const noexcept { return m_pid; }
    bool running();

    // After a start with -d: once the started process has ended, takes over
    // the detached daemon it left behind (the calling process must be a
    // child subreaper, so the daemon is re-parented to it). False when none
    // appears within the limit.
    bool adoptDetachedDaemon(int seconds = 30);

    // Runs the daemon to completion with the options; exit status.
    int run(const std::vector<std::string>& options, int seconds = 60);
    std::string output() const;
    // The file standard output goes to.
    std::string outputFile() const;
    std::string errors() const;

    // An HTTP exchange with the daemon inside its namespace: status code and
    // body (and the answer's content type when asked for). 0 when nothing
    // answered within the limit; -1 when an answer came but was cut off.
    int http(const std::string& method, const std::string& path, std::string& body, const std::string& requestBody = "",
             std::string* contentType = nullptr, long seconds = 20);
    // One request on the command socket; the reply datagram.
    std::string command(const std::string& request);
    // Runs a program in the daemon's network and mount namespaces (its
    // /tmp, /run/zuvd and /dev/shm); its standard output.
    std::string runBeside(const std::vector<std::string>& argv, int* status = nullptr);

private:
    bool inOwnNamespace();

    std::string m_root;
    std::string m_www;
    std::string m_media;
    std::string m_netns;
    std::vector<std::pair<std::string, std::string>> m_environment;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = -1;
    bool m_shareNet = false;
    time_t m_clockOffset = 0;
    std::string m_timeZone;
    // The second the faked clock stands at, or -1 while it runs.
    time_t m_frozenAt = -1;
    long m_openFiles = 0;
    int m_processor = -1;
    std::vector<int> m_ignored;
    bool m_terminal = false;
};

// co-universes.json with one E1.31 universe (id 1) of `channels` channels
// from channel 1, sent over eth0 to `address`.
std::string OneUniverseOutput(int channels, const std::string& address);

} // namespace zuvtest
