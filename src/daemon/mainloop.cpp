#include "mainloop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>

#include "APIServer.h"
#include "Commands.h"
#include "CrashHandler.h"
#include "CurlManager.h"
#include "Events.h"
#include "ExceptionBoundary.h"
#include "FrameSource.h"
#include "MainLoopWait.h"
#include "MainLoopWake.h"
#include "MediaPlayers.h"
#include "MonotonicTime.h"
#include "MultiSync.h"
#include "NetworkMonitor.h"
#include "OutputMonitor.h"
#include "Player.h"
#include "PluginManager.h"
#include "PresetEvents.h"
#include "Scheduler.h"
#include "Sensors.h"
#include "Sequence.h"
#include "SignalPipe.h"
#include "ThreadScheduling.h"
#include "Timers.h"
#include "WallClockWatch.h"
#include "Warnings.h"
#include "ZUVDMain.h"
#include "channeloutputthread.h"
#include "command.h"
#include "common.h"
#include "commonHttp.h"
#include "e131bridge.h"
#include "gpio.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

namespace {

constexpr int MAX_EVENTS = 20;

// Signals passed on by their handlers through the signal pipe. Each of them
// asks for a stop: once one is under way, whatever else was sent, before or
// during it (a report takes seconds of gdb), changes nothing and is left
// unread: one report per stop, and a flood of signals cannot hold the stop.
bool processDeferredSignals(int) {
    while (runMainZUVDLoop) {
        const int sig = SignalPipe::Take();
        if (sig < 0) {
            break;
        }
        if (sig == SIGQUIT || sig == SIGUSR1) {
            WriteCrashReport(sig);
            runMainZUVDLoop = 0;
        } else if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            HandleExitSignal(sig);
        }
    }
    return false;
}

// The main loop's reactor: descriptors registered before the loop starts
// are added to its epoll set at once by Watch, later ones as they come.
class MainLoopReactor : public MapReactor {
public:
    explicit MainLoopReactor(FDCallbackMap& callbacks) : MapReactor(callbacks) {}

    void Watch(int epollFd) {
        m_epollFd = epollFd;
        for (const auto& [fd, callback] : callbacks()) {
            add(fd);
        }
    }

    void addReader(int fd, FDCallback callback) override {
        const bool known = callbacks().count(fd) != 0;
        MapReactor::addReader(fd, std::move(callback));
        if (m_epollFd >= 0 && !known) {
            add(fd);
        }
    }

    void removeReader(int fd) override {
        if (m_epollFd >= 0 && callbacks().count(fd) != 0) {
            epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
        }
        MapReactor::removeReader(fd);
    }

private:
    void add(int fd) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            LogWarn(VB_GENERAL, "epoll_ctl() failed for socket: %d  %s\n", fd, strerror(errno));
        }
    }

    int m_epollFd = -1;
};

// Read and written only by the main loop.
std::chrono::system_clock::time_point lastStatsPublish;
bool statsInitialised = false;

} // namespace

bool RunFDCallbacks(FDCallbackMap& callbacks, const int* fds, int count) {
    bool pushed = false;
    // A stop asked by a callback (a signal, a "q" on the socket) ends the
    // pass: what the descriptors after it bring is left unread.
    for (int i = 0; i < count && runMainZUVDLoop; ++i) {
        auto it = callbacks.find(fds[i]);
        if (it == callbacks.end() || !it->second) {
            continue;
        }
        // A copy: the callback may remove its own descriptor while it runs.
        FDCallback callback = it->second;
        CatchAndLog(
            VB_GENERAL, [&] { return "Callback for descriptor " + std::to_string(fds[i]) + " failed"; },
            [&] { pushed |= callback(fds[i]); });
    }
    return pushed;
}

void PublishStatsForce(const std::string& reason) {
    SetThreadName("ZUV-PubStats");
    std::string resp;
    urlPost("http://127.0.0.1/api/statistics/usage?reason=" + reason, "", resp);
    LogInfo(VB_GENERAL, "Publishing statistics because of \"%s\" = %s\n", reason.c_str(), resp.c_str());
}

void PublishStatsBackground(const std::string& reason) {
    using namespace std::chrono;
    auto now = system_clock::now();
    if (!statsInitialised) {
        lastStatsPublish = now - seconds(864000);
        statsInitialised = true;
    }
    if (now < lastStatsPublish + seconds(864000)) {
        LogDebug(VB_GENERAL, "PublishStats called, but not been 10 days yet.\n");
        return;
    }
    lastStatsPublish = now;
    std::string mode = getSetting("statsPublish");
    if (mode == "Enabled") {
        StartOrdinaryThread([reason] { PublishStatsForce(reason); }).detach();
    } else {
        LogInfo(VB_GENERAL, "Not Publishing statistics as mode is '%s'\n", mode.c_str());
    }
}

void MainLoop() {
    RegisterShutdownHandler(ShutdownZUVDCallback);

    FDCallbackMap callbacks;
    MainLoopReactor reactor(callbacks);
    LogDebug(VB_GENERAL, "MainLoop()\n");
    int sock = Command_Initialize();
    LogDebug(VB_GENERAL, "Command socket: %d\n", sock);
    if (sock >= 0) {
        callbacks[sock] = [](int) {
            CommandProc([] { return !runMainZUVDLoop; });
            return false;
        };
    }
    // Once a client whose queue was full reads, what waits for it goes in
    // the same pass.
    if (Command_ReplyWakeDescriptor() >= 0) {
        callbacks[Command_ReplyWakeDescriptor()] = [](int) {
            Command_TakeReplyWakes();
            return false;
        };
    }
    if (SignalPipe::ReadFD() >= 0) {
        callbacks[SignalPipe::ReadFD()] = processDeferredSignals;
    }
    const int wakeFd = MainLoopWake::Descriptor();
    if (wakeFd >= 0) {
        callbacks[wakeFd] = [](int) {
            MainLoopWake::Drain();
            return false;
        };
    }
    // The pass after a setting of the wall clock works its deadlines out anew.
    WallClockWatch clockWatch;
    if (clockWatch.Descriptor() >= 0) {
        callbacks[clockWatch.Descriptor()] = [&clockWatch](int) {
            clockWatch.Rearm();
            return false;
        };
    }

    int syncSock = MultiSync::INSTANCE.GetControlSocket();
    LogDebug(VB_GENERAL, "Multisync socket: %d\n", syncSock);
    if (syncSock >= 0) {
        callbacks[syncSock] = [](int) {
            MultiSync::INSTANCE.ProcessControlPacket(false);
            return false;
        };
    }
    Bridge_Initialize(reactor);

    APIServer apiServer;
    apiServer.Init();

    OutputMonitor::INSTANCE.Initialize(reactor);
    GPIOManager::INSTANCE.Initialize(reactor);
    PluginManager::INSTANCE.addControlCallbacks(callbacks);
    NetworkMonitor::INSTANCE.Init(reactor);
    Sensors::INSTANCE.Init(reactor);
    // Devices are read on a thread of their own from now on; the first
    // round is in before the API answers.
    Sensors::INSTANCE.Start();
    // Only now that every part has added its commands: a client that asks
    // as soon as the API answers sees all of them, and a preset is warned
    // about only for a command that no part has.
    CommandManager::INSTANCE.CheckPresets();
    apiServer.Start();

    StartChannelOutputThread();
    // After a restart the lights keep what they show until the player
    // takes over again.
    if (getSettingInt("restarted") == 0 && sequence) {
        sequence->SendBlankingData();
    }
    const int alwaysTransmitSetting = getSettingInt("alwaysTransmit");

    const int mode = getZUVmode();
    // Player and master modes (bit 2) play playlists.
    const bool playerMode = (mode & 2) != 0;
    if (playerMode && scheduler) {
        scheduler->CheckIfShouldBePlayingNow(0, -1);
    }

    CommandManager::INSTANCE.TriggerPreset(PresetEvent::ZUVD_STARTED);

    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    reactor.Watch(epollFd);

    MultiSync::INSTANCE.Discover();
    Events::Ready();
    LogInfo(VB_GENERAL, "Starting main processing loop\n");
    int minimum = ZUVLogger::INSTANCE.MinimumLogLevel();
    if (minimum == LOG_EXCESS) {
        WarningHolder::AddWarning("A Log Level is set to Excessive");
    } else if (minimum == LOG_DEBUG) {
        WarningHolder::AddWarning("A Log Level is set to Debug");
    }

    int sleepms = 0;
    int lastPlayerStatus = PLAYER_IDLE;
    int64_t lastPeriodic = MonotonicMS();
    // Statistics 200 s into the run, then every 60480 s (the periodic
    // work's count at one a second), however often the loop passes.
    int64_t statsDueMS = MonotonicMS() + 200 * 1000;
    std::string statsReason = "Startup";
    epoll_event events[MAX_EVENTS];
    int fds[MAX_EVENTS];

    while (runMainZUVDLoop) {
        int count = epoll_wait(epollFd, events, MAX_EVENTS, sleepms);
        if (count < 0) {
            if (errno != EINTR) {
                LogErr(VB_GENERAL, "Main epoll() failed: %s\n", strerror(errno));
                runMainZUVDLoop = 0;
                break;
            }
            // A signal ended the wait, or the process was stopped and has
            // gone on (a debugger, a paused machine) long after the wait
            // was worked out: the pass reads the clock again and does what
            // fell due meanwhile, and the next wait is worked out anew.
            count = 0;
        }
        for (int i = 0; i < count; ++i) {
            fds[i] = events[i].data.fd;
        }
        bool pushed = RunFDCallbacks(callbacks, fds, count);

        // Once a stop is asked for, the rest of the pass is not done: what
        // the stop itself did (a signal ends the media) must not move the
        // playlist on or end it, and nothing may start that the stop would
        // have to end.
        if (!runMainZUVDLoop) {
            break;
        }

        // The thread may have ended by an exception while something still
        // shows: every frame source (overlays, the tester, effects, video)
        // brings it back, not only those that start it themselves.
        if (!ChannelOutputThreadIsRunning()) {
            if (AnyFrameSourceWantsOutput() || alwaysTransmitSetting != 0 || pushed ||
                (sequence && sequence->hasBridgeData())) {
                StartChannelOutputThread();
            }
        }

        if (playerMode) {
            if (Player::INSTANCE.IsPlaying()) {
                Player::INSTANCE.Process();
            }
            int status = Player::INSTANCE.GetStatus();
            if (status == PLAYER_IDLE && PlayerStatusIsPlaying(lastPlayerStatus)) {
                Player::INSTANCE.Cleanup();
                int skip = Player::INSTANCE.WasForceStopped() ? Player::INSTANCE.GetScheduleEntry() : -1;
                if (scheduler) {
                    scheduler->CheckIfShouldBePlayingNow(0, skip);
                }
                lastPlayerStatus = PLAYER_IDLE;
            } else {
                lastPlayerStatus = status;
            }
            if (scheduler) {
                scheduler->ScheduleProc();
            }
        } else if (mode == REMOTE_MODE && mediaOutputStatus.status == 1) {
            Player::INSTANCE.ProcessMedia();
        }

        if (pushed) {
            ForceChannelOutputNow();
        }
        // SDL's audio queues device events that nobody reads; emptied on the
        // passes that have nothing else to do.
        if (count == 0) {
            if (MediaPlayers* players = LoadedMediaPlayers()) {
                players->DiscardQueuedEvents();
            }
        }

        // At most once a second, however many passes came between.
        if (MonotonicMS() - lastPeriodic >= 1000) {
            lastPeriodic = MonotonicMS();
            MultiSync::INSTANCE.PeriodicPing();
            if (lastPeriodic >= statsDueMS) {
                PublishStatsBackground(statsReason);
                statsReason = "normal";
                statsDueMS = lastPeriodic + 60480LL * 1000;
            }
        }

        if (Timers::INSTANCE.hasTimers()) {
            int64_t now = GetTimeMS();
            if (now >= Timers::INSTANCE.nextFireTime()) {
                Timers::INSTANCE.fireTimersInternal(now);
            }
        }
        if (CurlManager::INSTANCE.numCurls() > 0) {
            CurlManager::INSTANCE.doProcessCurls();
        }
        GPIOManager::INSTANCE.CheckGPIOInputs();
        Command_SendDueReplies();

        MainLoopNeeds needs;
        needs.playing = playerMode && Player::INSTANCE.GetStatus() != PLAYER_IDLE;
        // A remote follows its master's media by polling it. What makes an
        // idle output thread start wakes the loop (or starts the thread).
        needs.polling = wakeFd < 0 || (mode == REMOTE_MODE && mediaOutputStatus.status == 1) ||
                        GPIOManager::INSTANCE.NeedsPolling() || CurlManager::INSTANCE.numCurls() > 0;
        const int64_t wallMS = GetTimeMS();
        const int64_t monoMS = MonotonicMS();
        needs.untilNextSecondMS = UntilNextSecondMS(wallMS);
        // Sleep until the next second at which periodic work is due: the
        // pings' (on the systems table's clock), the statistics', and in
        // player mode the scheduler's.
        needs.hasDue = true;
        needs.untilDueMS = std::max<int64_t>(
            std::min<int64_t>((int64_t)MultiSync::INSTANCE.NextPeriodicPingTime() * 1000 - wallMS, statsDueMS - monoMS),
            lastPeriodic + 1000 - monoMS);
        if (playerMode && scheduler) {
            // Timed on the scheduler's own clock, so that the wake falls in
            // the second the scheduler reads.
            needs.untilDueMS = std::min<int64_t>(needs.untilDueMS, scheduler->UntilDueMS());
        }
        // A reply waiting for a preset's outcome goes at the end of its wait;
        // refusals are looked at again, at most every second once nothing
        // is taken.
        needs.untilDueMS = std::min<int64_t>(needs.untilDueMS, Command_UntilReplyDueMS());
        if (Timers::INSTANCE.hasTimers()) {
            needs.hasTimer = true;
            needs.untilTimerMS = Timers::INSTANCE.nextFireTime() - wallMS;
        }
        sleepms = MainLoopWaitMS(needs);
    }

    // What the stop needs first: a client waiting for a preset's outcome
    // gets its reply now, not after the stop's own waits (the clients have
    // a short while to take what their sockets refuse). The presets queued
    // and not started are of no use now; dropped first, they are answered
    // as not run rather than as triggered.
    CommandManager::INSTANCE.DropQueuedPresets();
    Command_SendWaitingReplies();

    close(epollFd);
    LogInfo(VB_GENERAL, "Stopping channel output thread.\n");
    CloseChannelOutputThread();
    Bridge_Shutdown();
    LogInfo(VB_GENERAL, "Main Loop complete, shutting down.\n");
}
