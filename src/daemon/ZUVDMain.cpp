#include "ZUVDMain.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "APIServer.h"
#include "BBBUtils.h"
#include "ChannelOutputSetup.h"
#include "ChannelTester.h"
#include "ChildSpawn.h"
#include "Commands.h"
#include "CrashHandler.h"
#include "CurlManager.h"
#include "DaemonPortHardware.h"
#include "DescriptorLimit.h"
#include "DynamicEntryFetcher.h"
#include "Events.h"
#include "GraphicsLibrary.h"
#include "HXBOutput.h"
#include "ImageLoop.h"
#include "InstanceLock.h"
#include "LenientInt.h"
#include "MediaCommands.h"
#include "MediaPlayers.h"
#include "MqttClient.h"
#include "MultiSync.h"
#include "OutputMonitor.h"
#include "PixelOverlay.h"
#include "Player.h"
#include "PlayerResource.h"
#include "PluginManager.h"
#include "PresetEvents.h"
#include "Scheduler.h"
#include "Sensors.h"
#include "Sequence.h"
#include "SignalPipe.h"
#include "SystemActions.h"
#include "SystemRoot.h"
#include "TmpFilePinCapabilities.h"
#include "TopicPublisher.h"
#include "VortanHardware.h"
#include "Warnings.h"
#include "command.h"
#include "common.h"
#include "commonHttp.h"
#include "effects.h"
#include "gpio.h"
#include "log.h"
#include "mainloop.h"
#include "mediaoutput.h"
#include "settings.h"
#include "version.h"

MainLoopRunFlag runMainZUVDLoop{ 1 };
std::atomic<bool> restartZUVD{ false };
std::string SystemUUID = "unknown";

namespace {

// How long the stop waits for the commands of ZUVD_STOPPED.
constexpr std::chrono::seconds PRESETS_AT_STOP_LIMIT{ 5 };

// The open-file limit the start raises the soft one to, as far as the hard
// one allows: room for the API's connections and the discovery's fetches
// beside the largest show. Not the hard limit itself: the scripts the
// daemon starts inherit it, and some programs close every descriptor up to
// the limit when they start.
constexpr std::size_t WANTED_OPEN_FILES = 4096;

PinCapabilitiesProvider* pinProvider = nullptr;

// With the setting PinProvider "TmpFile" the twenty file-backed pins, for
// machines without GPIO (tests, the demo); else the header pins of the
// board the device-tree model names, or none.
PinCapabilitiesProvider* makePinProvider() {
    if (getSetting("PinProvider") == "TmpFile") {
        return new TmpFilePinProvider();
    }
    if (IsBeagleBoneBoard()) {
        return new BBBPinProvider();
    }
    return new NoPinCapabilitiesProvider();
}

#define PAD34 "                                  "
#define PAD36 PAD34 "  "

// clang-format off: one line of the text per source line.
const char USAGE[] =
    "Usage: %s [OPTION...]\n"
    "\n"
    "zuvd is the Vortan Player daemon.\n"
    "\n"
    "Options:\n"
    "  -f, --foreground              - Don't daemonize the application.  In the\n" PAD34
    "foreground, logging goes to the log file\n" PAD34 "and is copied to the console as well\n"
    "  -d, --daemonize               - Daemonize even if the config file says not to.\n"
    "  -v, --volume VOLUME           - Set a volume (over-written by config file)\n"
    "  -m, --mode MODE               - Set the mode: \"player\", \"bridge\",\n" PAD34 "\"master\", or \"remote\"\n"
    "  -l, --log-file FILENAME       - Set the log file\n"
    "  -H  --detect-hardware         - Detect Vortan hardware on SPI port\n"
    "  -C  --configure-hardware      - Configure detected Vortan hardware on SPI\n"
    "  -h, --help                    - This menu.\n"
    "      --log-level LEVEL         - Set the global log output level (all loggers):\n" PAD34
    "\"info\", \"warn\", \"debug\", \"excess\")\n"
    "      --log-level LEVEL:logger  - Set the log level for one or more loggers.\n" PAD34
    "each level should be separated by semicolons\n" PAD34 "with one or more loggers separated by commas.\n" PAD34
    "example: debug:schedule,player;excess:mqtt \n" PAD34 "valid loggers are: \n" PAD36
    "ChannelData - channel data itself\n" PAD36 "ChannelOut  - channel output code\n" PAD36
    "Command     - command processing\n" PAD36 "Control     - Control socket debugging\n" PAD36
    "E131Bridge  - E1.31 bridge\n" PAD36 "Effect      - Effects sequences\n" PAD36
    "General     - general messages\n" PAD36 "GPIO        - GPIO Input handling\n" PAD36
    "HTTP        - HTTP API requests\n" PAD36 "MediaOut    - Media file handling\n" PAD36
    "Playlist    - Playlist handling\n" PAD36 "Plugin      - Plugin handling\n" PAD36
    "Schedule    - Playlist scheduling\n" PAD36 "Sequence    - Sequence parsing\n" PAD36
    "Setting     - Settings parsing\n" PAD36 "Sync        - Player/Remote Synchronization\n" PAD34
    "The default logging is read from settings\n";
// clang-format on

void detectHardware(bool configure) {
    PinCapabilities::InitGPIO("ZUVD", new BBBPinProvider());
    SetLogFile("", true);
    ZUVLogger::INSTANCE.Settings.level = LOG_DEBUG;
    exit(DetectVortanHardware(configure) ? 1 : 0);
}

void zuvdCallback(const std::string& topic, const std::string& payload) {
    LogDebug(VB_GENERAL, "System Callback for %s\n", topic.c_str());
    if (endsWith(topic, "/stop")) {
        LogInfo(VB_GENERAL, "Stopping ZUV for request:   %s\n", topic.c_str());
        ShutdownZUVD(false);
    } else if (endsWith(topic, "/restart")) {
        LogInfo(VB_GENERAL, "Restarting ZUV for request:   %s\n", topic.c_str());
        ShutdownZUVD(true);
    } else {
        LogWarn(VB_GENERAL, "Invalid request in zuvd_callback  %s\n", topic.c_str());
    }
}

void systemCallback(const std::string& topic, const std::string& payload) {
    LogDebug(VB_GENERAL, "System Callback for %s\n", topic.c_str());
    std::string resp;
    if (endsWith(topic, "/shutdown")) {
        LogInfo(VB_GENERAL, "Shutting down OS for request:   %s\n", topic.c_str());
        urlGet("http://127.0.0.1/api/system/shutdown", resp);
    } else if (endsWith(topic, "/restart")) {
        LogInfo(VB_GENERAL, "Restarting ZUV for request:   %s\n", topic.c_str());
        urlGet("http://127.0.0.1/api/system/reboot", resp);
    } else {
        LogWarn(VB_GENERAL, "Invalid  request in mqtt_system_callback  %s\n", topic.c_str());
    }
}

// The board's thermal zones, then what the cape and the user describe; a
// file that is there but broken is a warning naming it.
void addSensorFiles() {
    Sensors::INSTANCE.DetectHWSensors();
    Sensors::INSTANCE.addSensorFile(getZUVMediaDir("/tmp/cape-sensors.json"), "tmp/cape-sensors.json", true);
    Sensors::INSTANCE.addSensorFile(getZUVMediaDir("/config/sensors.json"), "config/sensors.json", false);
}

// The variable a restart hands the new image the last second its scheduler
// handled in, so that the new image does not run that second's commands and
// presets again when it comes up within it. Not an option: a restart
// executes the program installed now, and an older one would refuse an
// option it does not know and not start at all, where it ignores a
// variable. Not the restart marker, which others write and the daemon only
// reads.
const char* const HANDED_OVER_SECOND = "ZUVD_RESTART_HANDLED_SECOND";

// Taken out of the environment as soon as it is read, so that no child and
// no later start inherits it.
std::string takeHandedOverSecond() {
    const char* value = getenv(HANDED_OVER_SECOND);
    std::string text = value ? value : "";
    unsetenv(HANDED_OVER_SECOND);
    return text;
}

// Only a restart continues from the second its image before handled; a
// plain start handles the second it comes up in, as every start does.
void continueAfterRestart(const std::string& text) {
    if (text.empty()) {
        return;
    }
    if (getSettingInt("restarted") != 1) {
        LogDebug(VB_GENERAL, "%s ignored: this start is no restart\n", HANDED_OVER_SECOND);
        return;
    }
    errno = 0;
    char* end = nullptr;
    const long long second = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0) {
        LogWarn(VB_GENERAL, "%s ignored: \"%s\" is no second of the clock\n", HANDED_OVER_SECOND,
                LogExcerpt(text).c_str());
        return;
    }
    scheduler->ContinueAfterRestart((time_t)second);
}

// Where a restart picks the show up again: a scheduled playlist resumes
// where it was; one started by hand does not.
struct ResumePoint {
    bool resume = false;
    std::string playlist;
    int position = 0;
};

ResumePoint currentResumePoint() {
    ResumePoint point;
    point.resume = Player::INSTANCE.GetStatus() == PLAYER_PLAYING && Player::INSTANCE.WasScheduled();
    if (point.resume) {
        point.playlist = Player::INSTANCE.GetPlaylistName();
        point.position = Player::INSTANCE.GetPosition();
    }
    return point;
}

[[noreturn]] void restart(const std::string& logLevels, const ResumePoint& point, std::optional<time_t> handledSecond) {
    LogInfo(VB_GENERAL, "Performing Restart.\n");
    unlink(getZUVMediaDir("/zuv-info.json").c_str());
    std::vector<std::string> args =
        RestartArguments(getSettingInt("daemonize") != 0, logLevels, point.resume, point.playlist, point.position);
    std::string program = getZUVDDir("/src/zuvd");
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = RestartEnvironment(environ, handledSecond);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    exit(0);
}

} // namespace

std::vector<std::string> RestartArguments(bool daemonize, const std::string& logLevels, bool resumePlaylist,
                                          const std::string& playlist, int position) {
    std::vector<std::string> args = { daemonize ? "-d" : "-f", "--log-level", logLevels, "-r" };
    const std::string root = SystemPath("");
    if (!root.empty()) {
        args.insert(args.end(), { "--system-root", root });
    }
    if (resumePlaylist) {
        args.insert(args.end(), { "-p", playlist, "-P", std::to_string(position - 1) });
    }
    return args;
}

std::vector<std::string> RestartEnvironment(const char* const* environment, std::optional<time_t> handledSecond) {
    const std::string prefix = std::string(HANDED_OVER_SECOND) + "=";
    std::vector<std::string> env;
    for (const char* const* e = environment; e && *e; ++e) {
        // A value left from before would be the one the new image reads.
        if (strncmp(*e, prefix.c_str(), prefix.size()) != 0) {
            env.emplace_back(*e);
        }
    }
    if (handledSecond) {
        env.push_back(prefix + std::to_string((long long)*handledSecond));
    }
    return env;
}

void usage(const char* program) {
    printf(USAGE, program);
}

void parseArguments(int argc, char* argv[]) {
    static const struct option longOptions[] = {
        { "displayvers", no_argument, nullptr, 'V' },
        { "foreground", no_argument, nullptr, 'f' },
        { "daemonize", no_argument, nullptr, 'd' },
        { "restarted", no_argument, nullptr, 'r' },
        { "volume", required_argument, nullptr, 'v' },
        { "mode", required_argument, nullptr, 'm' },
        { "log-file", required_argument, nullptr, 'l' },
        { "playlist", required_argument, nullptr, 'p' },
        { "position", required_argument, nullptr, 'P' },
        { "detect-hardware", no_argument, nullptr, 'H' },
        { "configure-hardware", no_argument, nullptr, 'C' },
        { "help", no_argument, nullptr, 'h' },
        { "log-level", required_argument, nullptr, 2 },
        { "detect-piface", no_argument, nullptr, 4 },
        // Tests only: the machine's fixed files (/sys, /proc, /dev ...) are
        // looked up below this directory. Give it before -H and -C.
        { "system-root", required_argument, nullptr, 5 },
        { nullptr, 0, nullptr, 0 },
    };

    SetSetting("logFile", getZUVMediaDir("/logs/zuvd.log"));
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "Vfdrv:m:l:p:P:HCh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'V':
            printVersionInfo();
            exit(0);
        case 'f':
            SetSetting("daemonize", 0);
            break;
        case 'd':
            SetSetting("daemonize", 1);
            break;
        case 'r':
            SetSetting("restarted", 1);
            break;
        case 'v':
            setVolume(LenientInt(optarg));
            break;
        case 'm':
            if (strcmp(optarg, "player") == 0) {
                SettingsConfig::Instance().mode = PLAYER_MODE;
            } else if (strcmp(optarg, "master") == 0) {
                SettingsConfig::Instance().mode = PLAYER_MODE;
                SetSetting("MultiSyncEnabled", 1);
            } else if (strcmp(optarg, "remote") == 0) {
                SettingsConfig::Instance().mode = REMOTE_MODE;
            } else {
                fprintf(stderr, "Error parsing mode\n");
                exit(1);
            }
            break;
        case 'l':
            SetSetting("logFile", optarg);
            break;
        case 'p':
            SetSetting("resumePlaylist", optarg);
            break;
        case 'P':
            SetSetting("resumePosition", LenientInt(optarg));
            break;
        case 'H':
        case 'C':
            detectHardware(c == 'C');
            break;
        case 'h':
            usage(argv[0]);
            exit(0);
        case 2:
            if (SetLogLevelComplex(optarg)) {
                printf("%s\n", ZUVLogger::INSTANCE.GetLogLevelString().c_str());
                LogInfo(VB_SETTING, "Log Level set to %d (%s)\n", ZUVLogger::INSTANCE.MinimumLogLevel(), optarg);
            }
            break;
        case 5:
            SetSystemRoot(optarg);
            break;
        default:
            usage(argv[0]);
            exit(1);
        }
    }
    SetLogFile(getSetting("logFile"), getSettingInt("daemonize") == 0);
}

// A start that cannot detach ends with status 1, and says why in the log.
[[noreturn]] static void cannotDaemonize(const char* step) {
    LogErr(VB_GENERAL, "Cannot run as a daemon: %s failed: %s\n", step, SystemErrorText(errno).c_str());
    exit(1);
}

void CreateDaemon() {
    fflush(nullptr);
    // Started as the leader of a terminal's session (ssh -t, a pty), the
    // process that ends here hangs the terminal up on its foreground group,
    // which the first child is in until its setsid: that hang-up is the
    // leader's, not the daemon's. Ignored meanwhile it is dropped; the
    // grandchild, in a session without a terminal, takes the action back
    // (which may be an ignore the daemon started with).
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction hangUp = {};
    const bool saved = sigaction(SIGHUP, &ignore, &hangUp) == 0;
    pid_t pid = fork();
    if (pid < 0) {
        cannotDaemonize("fork");
    }
    if (pid > 0) {
        _exit(0);
    }
    umask(0);
    if (setsid() < 0) {
        cannotDaemonize("setsid");
    }
    pid = fork();
    if (pid < 0) {
        cannotDaemonize("fork");
    }
    if (pid > 0) {
        _exit(0);
    }
    if (saved) {
        sigaction(SIGHUP, &hangUp, nullptr);
    }
    // Library code that writes to 0-2 must not hit a descriptor the daemon
    // opens later.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) {
            close(fd);
        }
    } else {
        close(0);
        close(1);
        close(2);
    }
}

void ShutdownZUVDCallback(bool restart) {
    LogInfo(VB_GENERAL, "Shutting down main loop.\n");
    restartZUVD = restart;
    runMainZUVDLoop = 0;
}

void WriteRuntimeInfoFile(const Json::Value& systems) {
    std::string path = getZUVMediaDir("/zuv-info.json");
    const Json::Value* list = nullptr;
    if (systems.isObject() && systems.isMember("systems") && systems["systems"].isArray()) {
        list = &systems["systems"];
    }
    if (!list || list->empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            LogWarn(VB_GENERAL, "Failed to remove file: %s\n", path.c_str());
        }
        LogInfo(VB_GENERAL, "Not creating %s as no IP addresses found\n", path.c_str());
        return;
    }
    std::string addresses;
    for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        const Json::Value& entry = (*list)[i];
        if (i > 0) {
            addresses += ",";
        }
        if (entry.isObject() && entry.isMember("address") && entry["address"].isString()) {
            addresses += entry["address"].asString();
        }
    }
    Json::Value info = (*list)[0];
    if (!info.isObject()) {
        info = Json::Value(Json::objectValue);
    }
    info.removeMember("address");
    info["addresses"] = addresses;
    SaveJsonToFile(info, path, "\t");
}

// The soft limit that a service manager or a shell gives (1024, often)
// would let the API's clients take what the show needs; the parts that open
// descriptors for clients size themselves from what is left.
static void raiseDescriptorLimit() {
    DescriptorUse before;
    const bool known = ReadDescriptorUse(before);
    const std::size_t now = RaiseDescriptorLimit(WANTED_OPEN_FILES);
    if (known && now > before.limit) {
        LogInfo(VB_GENERAL, "Open-file limit raised from %zu to %zu\n", before.limit, now);
    }
}

// Started under a real-time policy (chrt), a page fault on the output path
// would cost what the policy bought: every page the daemon touches stays
// in memory. Pages are locked as they are first used, so thread stacks and
// buffers reserved but never touched take no memory on a small board.
static void lockMemoryWhenRealTime() {
    const int policy = sched_getscheduler(0);
    if (policy != SCHED_FIFO && policy != SCHED_RR) {
        return;
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        LogWarn(VB_GENERAL, "Running real-time but could not lock memory: %s\n", strerror(errno));
        return;
    }
    LogInfo(VB_GENERAL, "Running real-time: memory locked\n");
}

int ZUVDMain(int argc, char* argv[]) {
    // Before anything starts a thread that may read the environment.
    const std::string handedOverSecond = takeHandedOverSecond();
    setupExceptionHandlers();
    ZUVLogger::INSTANCE.Init();
    // The log until the options fix it: what the settings file holds wrong
    // (a mode that stops the daemon, refused values) is read there too. Its
    // folder first, so that the log goes to its file from the first line on.
    CreateMediaDirectories();
    SetLogFile(getZUVMediaDir("/logs/zuvd.log"), true);
    LoadSettings(argv[0]);
    SystemUUID = getSetting("SystemUUID", "unknown");
    if (SystemUUID.empty()) {
        SystemUUID = "unknown";
    }
    curl_global_init(CURL_GLOBAL_ALL);
    InitGraphicsLibrary(argv[0]);

    parseArguments(argc, argv);
    // A second daemon stops here, before it touches what the running one
    // shares: its command socket, the models' shared memory, the media files.
    static InstanceLock instance;
    if (instance.take(ZUVD_RUN_DIR "/zuvd.lock") != InstanceLock::Result::Taken) {
        const std::string why = instance.refusal("zuvd");
        fprintf(stderr, "%s\n", why.c_str());
        if (loggingToFile()) {
            LogErr(VB_GENERAL, "%s\n", why.c_str());
        }
        exit(1);
    }

    std::string marker = getZUVMediaDir("/tmp/zuvd_restarted");
    if (FileExists(marker)) {
        unlink(marker.c_str());
        SetSetting("restarted", 1);
    }
    if (loggingToFile()) {
        logVersionInfo();
    }
    if (!HangUpStops()) {
        LogInfo(VB_GENERAL, "Started with SIGHUP ignored: a hang-up does not stop the daemon\n");
    }
    // Files this daemon rewrites; a write cut short last time left its
    // temporary beside them, and some are not written again for a long time.
    for (const std::string& file :
         { getZUVMediaDir("/settings"), getZUVMediaDir("/zuv-info.json"), getZUVMediaDir("/config/commandPresets.json"),
           getZUVMediaDir("/config/model-overlays.json"), getZUVDDir("/www/warnings.json") }) {
        RemoveStaleTemporaries(file);
    }
    if (getSettingInt("daemonize")) {
        CreateDaemon();
        instance.recordOwner();
    }
    lockMemoryWhenRealTime();
    raiseDescriptorLimit();

    // The drivers load their kernel modules on a real board; nothing else
    // the daemon does may act on the machine.
    static ModuleLoadingSystemActions systemActions;
    SetSystemActions(&systemActions);
    pinProvider = makePinProvider();
    PinCapabilities::InitGPIO("ZUVD", pinProvider);
    // Before the channel outputs add their ports.
    static DaemonPortHardware portHardware;
    OutputMonitor::INSTANCE.SetPortHardware(&portHardware);
    srand(time(nullptr));

    CommandManager::INSTANCE.Init();

    if (!getSetting("MQTTHost").empty()) {
        LogInfo(VB_GENERAL, "Creating MQTT\n");
        mqtt = CreateMqttClient(getSetting("MQTTHost"), getSettingInt("MQTTPort"), getSetting("MQTTPrefix")).release();
    }
    if (mqtt) {
        SetTopicPublisher(mqtt);
        if (mqtt->Init(getSetting("MQTTUsername"), getSetting("MQTTPassword"), getSetting("MQTTCaFile"))) {
            Events::AddEventHandler(mqtt);
        } else {
            LogWarn(VB_CONTROL, "MQTT Init failed. Starting without MQTT. -- Maybe MQTT host doesn't resolve\n");
        }
    }

    Events::AddCallback("/system/zuvd/#", zuvdCallback);
    Events::AddCallback("/system/shutdown", systemCallback);
    Events::AddCallback("/system/restart", systemCallback);
    Events::SetZUVDStatusHook([]() {
        Json::Value status(Json::objectValue);
        GetCurrentZUVDStatus(status);
        return status;
    });

    WarningHolder::StartNotifyThread();

    LogInfo(VB_GENERAL, "Creating Scheduler, Playlist, and Sequence\n");
    scheduler = new Scheduler();
    continueAfterRestart(handedOverSecond);
    SetPlaylistSchedule(scheduler);
    sequence = new Sequence();
    LogInfo(VB_GENERAL, "Creation of Scheduler, Playlist, and Sequence Complete\n");

    // Received command texts run like the command socket's; the pixel
    // controllers' packets reach their configuration.
    MultiSync::INSTANCE.SetCommandTextHandler([](const std::string& text) {
        // The reply has nowhere to go.
        ProcessCommand(text);
    });
    MultiSync::INSTANCE.SetControllerPacketHandler(ProcessVortanPacket);
    if (!MultiSync::INSTANCE.Init()) {
        // At once: the warnings' and other threads run by now.
        ExitNow(1);
    }

    addSensorFiles();
    Player::INSTANCE.Init();
    PluginManager::INSTANCE.init();
    InitMediaOutput();
    PixelOverlayManager::INSTANCE.Initialize();
    SetHXBDaughterboard(&VortanDaughterboard());
    SetDaughterboardOutput(&HXBOutput);
    InitializeChannelOutputs();
    PluginManager::INSTANCE.loadUserPlugins();
    InitEffects();
    ChannelTester::INSTANCE.RegisterCommands();
    WriteRuntimeInfoFile(MultiSync::INSTANCE.GetSystems(true, false));

    MainLoop();

    // A device that answers slowly or without end must not hold the stop up.
    AbortHttpTransfers();
    // What the running system queued and has not run yet is of no use now,
    // and a long backlog would hold the stop up.
    CommandManager::INSTANCE.DropQueuedPresets();
    CommandManager::INSTANCE.TriggerPreset(PresetEvent::ZUVD_STOPPED);
    // Its commands run on the preset thread; let them finish before the
    // subsystems they use close, but not for ever: a plug-in command whose
    // script never ends would hold the stop, and the preset thread's close.
    if (!CommandManager::INSTANCE.WaitForPresets(PRESETS_AT_STOP_LIMIT)) {
        LogWarn(VB_GENERAL, "Command presets still running after %d s; stopping without waiting for them\n",
                (int)std::chrono::duration_cast<std::chrono::seconds>(PRESETS_AT_STOP_LIMIT).count());
        CommandManager::INSTANCE.DropQueuedPresets();
        AbandonChildWaits();
        CommandManager::INSTANCE.WaitForPresets();
    }
    // Commands the schedule started run on threads of their own.
    if (scheduler) {
        scheduler->WaitForCommands();
    }
    Events::PrepareForShutdown();
    // "Play Media" players would play on (an endless loop count for ever).
    if (MediaPlayers* players = LoadedMediaPlayers()) {
        players->StopAllInBackground();
    }
    // A dynamic entry may still wait for its source; libcurl goes below.
    DynamicEntryFetcher::CloseAll();
    // The playlist goes before what its entries use (media, effects, outputs,
    // the sequence), without being stopped: a restart picks it up where it
    // was, and the lights keep what they show until then.
    const ResumePoint resumePoint = currentResumePoint();
    Player::INSTANCE.Close();
    CleanupMediaOutput();
    CloseEffects();
    CloseChannelOutputs();
    // Image entries draw into models and prepare with the graphics library.
    ImageLoop::stop();
    // After the outputs and media that draw into models are gone.
    PixelOverlayManager::INSTANCE.Cleanup();
    OutputMonitor::INSTANCE.Cleanup();
    CommandManager::INSTANCE.Cleanup();
    MultiSync::INSTANCE.ShutdownSync();
    PluginManager::INSTANCE.Cleanup();
    GPIOManager::INSTANCE.Cleanup();
    SetPlaylistSchedule(nullptr);
    std::optional<time_t> handledSecond;
    if (scheduler) {
        handledSecond = scheduler->LastHandledSecond();
    }
    delete scheduler;
    scheduler = nullptr;
    delete sequence;
    sequence = nullptr;
    runMainZUVDLoop = -1;
    Sensors::INSTANCE.Close();
    WarningHolder::StopNotifyThread();
    if (mqtt) {
        Events::RemoveEventHandler(mqtt);
        SetTopicPublisher(nullptr);
        delete mqtt;
        mqtt = nullptr;
    }
    PinCapabilities::InitGPIO("ZUVD", nullptr);
    delete pinProvider;
    pinProvider = nullptr;
    CloseGraphicsLibrary();
    CurlManager::INSTANCE.Cleanup();
    curl_global_cleanup();

    std::string logLevels = ZUVLogger::INSTANCE.GetLogLevelString();
    CloseCommand();
    // Closed by its owner before the sweep below, so a late signal cannot
    // write into a descriptor number that has been reused.
    SignalPipe::Close();
    CloseOpenFiles();
    WarningHolder::clearWarningsFile();
    // The services a crash report reads are closed now, and the static ones
    // go with the exit: a fault from here on takes the default action.
    setupExceptionHandlers();

    if (restartZUVD) {
        restart(logLevels, resumePoint, handledSecond);
    }
    if (APIServer::LeftHandlersRunning()) {
        // A handler the API's stop gave up on may still be inside a
        // resource that the static destructors would destroy under it.
        ExitNow(0);
    }
    return 0;
}
