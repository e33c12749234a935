#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Json {
class Value;
}

namespace zuvtest {

// A fresh directory under the system temp directory, removed by the
// destructor; tests that write files use one each.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const noexcept { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
// The JSON document in text. Text that is no JSON document (an empty
// answer, one cut off half-way) fails the test at the caller's line with
// the parser's error and the text's first bytes, and gives what was parsed
// of it (a check of a field or two would otherwise pass on part of a list).
Json::Value parseJson(const std::string& text, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void writeFile(const std::string& path, const std::string& contents);

// Asks the condition every poll interval until it holds or the time-out
// has passed; true when it held. Tests wait this way for what they can
// observe, never for a fixed time.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
             std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// Does the action, then waits up to `each` for the condition, and does
// the action again (with `again` set) while the condition does not hold,
// until the time-out; true when it held. For an action whose effect the
// system under test may drop by design when the machine is busy (a request
// with a short limit that is given up on without a word).
bool repeatUntil(const std::function<void(bool again)>& action, const std::function<bool()>& condition,
                 std::chrono::milliseconds each = std::chrono::seconds(1),
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Whether the main loop's wake-up descriptor became readable within the
// time-out; a readable one is drained.
bool mainLoopWokenWithin(std::chrono::milliseconds timeout);

// Runs the call on a thread of its own and waits for it to return, for
// calls whose fault is a wait that lasts an hour (a time-out the test set
// that long). The limit is minutes, far from any normal run, so the check
// holds on a loaded machine. A call still blocked at the limit still uses
// the test's objects: the process reports it and aborts.
void expectReturns(const std::string& what, const std::function<void()>& call,
                   std::chrono::seconds limit = std::chrono::seconds(120));

// Whether a thread of this process is blocked (state S or D in its stat):
// how a test sees that a thread has reached a wait without timing it.
bool threadIsBlocked(pid_t tid);

// The warnings held now that contain the text, in their order.
std::vector<std::string> warningsAbout(const std::string& text);

// Whether the process is gone, or a zombie left for its parent to reap.
bool processGone(pid_t pid);

// What a shell command writes on its standard output; its exit status in
// status when given (-1 when it could not run).
std::string CommandOutput(const std::string& command, int* status = nullptr);

// Runs the action as on a full disk: files of this process cannot grow past
// the given number of bytes meanwhile (writes beyond fail with EFBIG).
void withFullDisk(std::size_t bytes, const std::function<void()>& action);

// How far this process's resident memory rose above its size at the
// probe's making: the kernel's high-water mark (VmHWM) is first set back to
// the present size, so memory an allocator keeps from earlier work (the
// sanitizer's keeps all it freed) hides no new peak. In kB; -1 when the
// kernel does not say.
class PeakMemoryProbe {
public:
    PeakMemoryProbe();
    long grownKB() const;

private:
    long m_startKB;
};

// What the HTTP server's refusal lines count ("12 from 127.0.0.2, 3 from
// 127.0.0.3"), summed over the lines.
std::size_t refusedIn(const std::vector<std::string>& lines);

// The source and build trees, from the environment ctest sets.
std::string sourceDir();
std::string buildDir();
// The python helpers the tests' scripts import (tests/support).
std::string supportDir();

} // namespace zuvtest
