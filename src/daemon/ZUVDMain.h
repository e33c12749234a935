#pragma once

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "MainLoopWake.h"

// Whether the main loop runs: an atomic int whose every store also wakes the
// loop. Stops are asked for from any thread (HTTP, MQTT, the signal pipe, the
// command socket) while the loop may sleep for seconds; so that none of them
// can leave it asleep, the wake-up goes with the store itself.
class MainLoopRunFlag {
public:
    constexpr explicit MainLoopRunFlag(int value) noexcept : m_value(value) {}
    MainLoopRunFlag(const MainLoopRunFlag&) = delete;
    MainLoopRunFlag& operator=(const MainLoopRunFlag&) = delete;

    MainLoopRunFlag& operator=(int value) noexcept {
        m_value.store(value);
        MainLoopWake::Wake();
        return *this;
    }
    operator int() const noexcept { return m_value.load(); }

private:
    std::atomic<int> m_value;
};

// 1 while the main loop runs, 0 once a stop was requested, -1 after the
// shutdown sequence deleted the scheduler and the sequence.
extern MainLoopRunFlag runMainZUVDLoop;
// After the orderly stop the daemon executes itself again.
extern std::atomic<bool> restartZUVD;
// The setting "SystemUUID" ("unknown" when unset), used in crash archive names.
extern std::string SystemUUID;

// The daemon: start-up, main loop, shutdown and restart. Returns the exit
// status of an orderly stop; other endings exit the process.
int ZUVDMain(int argc, char* argv[]);

// Reads the command line into settings; exits for -V, -h, -H, -C and errors.
void parseArguments(int argc, char* argv[]);
void usage(const char* program);
// Detaches from the terminal; descriptors 0 to 2 then point at /dev/null.
void CreateDaemon();

// The shutdown handler every ShutdownZUVD(restart) lands in.
void ShutdownZUVDCallback(bool restart);

// Writes <media>/zuv-info.json from the local systems ({"systems": [...]}),
// or removes it when there are none.
void WriteRuntimeInfoFile(const Json::Value& systems);

// The environment a restart executes the daemon with: this one, with the
// last second the scheduler handled in handed over to the new image.
std::vector<std::string> RestartEnvironment(const char* const* environment, std::optional<time_t> handledSecond);

// The arguments a restart executes the daemon with (without the program).
std::vector<std::string> RestartArguments(bool daemonize, const std::string& logLevels, bool resumePlaylist,
                                          const std::string& playlist, int position);
