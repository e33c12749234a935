/*
 * Runs a plug-in's callbacks script as a child process for media, playlist and lifecycle events.
 * QueryPluginCallbacks() first asks the script for its list of supported events; the
 * ScriptZUVPlugin constructor turns that list into callback objects, and an event without an
 * object is ignored. Event data travels as JSON text in the child's arguments, and only the query
 * reads anything back. Queries are bounded in time, while a callback holds its caller until the
 * child ends.
 */
#include "ScriptZUVPlugin.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "ChildSpawn.h"
#include "MediaDetails.h"
#include "SystemHandles.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Limits what is kept, not what is read.
constexpr size_t MAX_LIST_OUTPUT = 64 * 1024;

// A pipe whose ends close on every path.
class Pipe {
public:
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the ends out of unrelated children; a stray copy of the write end
        // would hold back the end-of-file the query waits for.
        if (pipe2(fds, O_CLOEXEC) == 0) {
            m_read.reset(fds[0]);
            m_write.reset(fds[1]);
        }
    }

    // Both ends are set together or not at all, so testing one is enough.
    bool ok() const noexcept { return m_read.valid(); }
    int readEnd() const noexcept { return m_read.get(); }
    int writeEnd() const noexcept { return m_write.get(); }
    void closeRead() noexcept { m_read.reset(); }
    void closeWrite() noexcept { m_write.reset(); }

private:
    FileDescriptor m_read;
    FileDescriptor m_write;
};

// The wrapper gets its own name as argument zero, then the script, then the rest: eventScript,
// script, --list for a query.
ChildSpec wrapperChild(const std::string& script, std::vector<std::string> arguments) {
    ChildSpec child;
    child.program = getZUVDDir("/scripts/eventScript");
    child.arguments = { "eventScript", script };
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    child.environment = CurrentEnvironment();
    return child;
}

// Runs the wrapper for one callback and waits for that child only.
void runCallback(const std::string& kind, const std::string& script, std::vector<std::string> arguments) {
    int error = 0;
    const pid_t pid = SpawnChild(wrapperChild(script, std::move(arguments)), &error);
    if (pid < 0) {
        LogErr(VB_PLUGIN, "We failed to exec our %s callback!\n", toLowerCopy(kind).c_str());
        LogErr(VB_PLUGIN, "Could not run %s: %s\n", script.c_str(), strerror(error));
        return;
    }
    LogExcess(VB_PLUGIN, "%s parent process, resuming work.\n", kind.c_str());
    WaitForChild(pid);
}

void addText(Json::Value& data, const char* key, const std::string& value) {
    if (!value.empty()) {
        data[key] = value;
    }
}

// Zero counts as unknown and is left out. Numbers are passed as text, so a year of 1999 becomes
// "1999".
void addNumber(Json::Value& data, const char* key, int value) {
    if (value != 0) {
        data[key] = std::to_string(value);
    }
}

// asString() throws for arrays and objects, so whatever is not a string reads as empty.
std::string textOf(const Json::Value& v) {
    return v.isString() ? v.asString() : std::string();
}

} // namespace

Json::Value MediaCallbackData(const Json::Value& playlist, const MediaDetails& details) {
    // The playlist document comes from the player; read it without throwing.
    static const Json::Value none;
    // Both branches are const references, so nothing is copied, and a lookup in a const value
    // yields null for a missing key without inserting it. none is static, which keeps the
    // reference valid.
    const Json::Value& entry =
        playlist.isObject() && playlist["currentEntry"].isObject() ? playlist["currentEntry"] : none;
    // Looking up a key in something other than an object is an error in JsonCpp; giving none
    // instead lets lookups be chained through missing levels.
    auto member = [](const Json::Value& object, const char* key) -> const Json::Value& {
        return object.isObject() ? object[key] : none;
    };
    Json::Value data(Json::objectValue);
    const std::string type = textOf(member(entry, "type"));
    // Copied as it stands, so a missing type becomes JSON null, unlike the names below, which
    // become empty strings.
    data["type"] = member(entry, "type");
    // A "both" entry nests its parts: sequence.sequenceName and media.mediaFilename. For other
    // types mediaFilename is read from the entry itself.
    if (type == "both") {
        data["Sequence"] = textOf(member(member(entry, "sequence"), "sequenceName"));
        data["Media"] = textOf(member(member(entry, "media"), "mediaFilename"));
    } else {
        data["Sequence"] = "";
        data["Media"] = textOf(member(entry, "mediaFilename"));
    }
    addText(data, "title", details.title);
    addText(data, "artist", details.artist);
    addText(data, "album", details.album);
    addNumber(data, "year", details.year);
    addText(data, "comment", details.comment);
    addNumber(data, "track", details.track);
    addText(data, "genre", details.genre);
    addNumber(data, "length", details.length);
    addNumber(data, "seconds", details.seconds);
    addNumber(data, "minutes", details.minutes);
    addNumber(data, "bitrate", details.bitrate);
    addNumber(data, "sampleRate", details.sampleRate);
    addNumber(data, "channels", details.channels);
    return data;
}

void MediaCallback::run(const Json::Value& playlist, const MediaDetails& details) {
    LogDebug(VB_PLUGIN, "Child process, calling %s callback for media : %s\n", m_plugin.c_str(), m_script.c_str());
    const std::string data = SaveJsonToString(MediaCallbackData(playlist, details), "");
    LogDebug(VB_PLUGIN, "Media plugin data: %s\n", data.c_str());
    runCallback("Media", m_script, { "--type", "media", "--data", data });
}

void PlaylistCallback::run(const Json::Value& playlist, const std::string& action, const std::string& section,
                           int item) {
    // The caller's document is const, so the three members go into a copy, replacing any of the
    // same name. Anything but an object is swapped for an empty one, because members can only be
    // set on an object.
    Json::Value copy = playlist.isObject() ? playlist : Json::Value(Json::objectValue);
    copy["Action"] = action;
    copy["Section"] = section;
    copy["Item"] = item;
    const std::string data = SaveJsonToString(copy, "");
    LogDebug(VB_PLUGIN, "Playlist plugin data: %s\n", data.c_str());
    runCallback("Playlist", m_script, { "--type", "playlist", "--data", data });
}

void LifecycleCallback::run(const std::string& action) {
    LogDebug(VB_PLUGIN, "Child process, calling %s callback for lifecycle : %s\n", m_plugin.c_str(), m_script.c_str());
    LogDebug(VB_PLUGIN, "Lifecycle plugin data: %s\n", action.c_str());
    // The action is a bare last argument here, with no --data and no JSON.
    runCallback("Lifecycle", m_script, { "--type", "lifecycle", action });
}

// Sorts the listed words: "media,playlist,c++" creates two callback objects and keeps "c++" for
// otherWords(). A repeated word merely replaces the object made before.
ScriptZUVPlugin::ScriptZUVPlugin(const std::string& name, const std::string& script, const std::string& list) :
    Plugin(name),
    m_script(script) {
    for (const std::string& word : split(list, ',')) {
        if (word == "media") {
            LogDebug(VB_PLUGIN, "Plugin %s supports media callback.\n", name.c_str());
            m_media = std::make_unique<MediaCallback>(name, script);
        } else if (word == "playlist") {
            LogDebug(VB_PLUGIN, "Plugin %s supports playlist callback.\n", name.c_str());
            m_playlist = std::make_unique<PlaylistCallback>(name, script);
        } else if (word == "lifecycle") {
            m_lifecycle = std::make_unique<LifecycleCallback>(name, script);
        } else {
            m_otherWords.push_back(word);
        }
    }
    // Run after the loop, so a list that names lifecycle twice still starts the script once. It
    // runs before the plug-in is registered, and construction waits for it.
    if (m_lifecycle) {
        m_lifecycle->run("startup");
    }
}

// The counterpart of "startup", run while m_lifecycle still exists; destroying the plug-in waits
// for the script.
ScriptZUVPlugin::~ScriptZUVPlugin() {
    if (m_lifecycle) {
        m_lifecycle->run("shutdown");
    }
}

void ScriptZUVPlugin::mediaCallback(const Json::Value& playlist, const MediaDetails& details) {
    if (m_media) {
        m_media->run(playlist, details);
    }
}

void ScriptZUVPlugin::playlistCallback(const Json::Value& playlist, const std::string& action,
                                       const std::string& section, int item) {
    if (m_playlist) {
        m_playlist->run(playlist, action, section, item);
    }
}

void ScriptZUVPlugin::lifecycleCallback(const std::string& action) {
    if (m_lifecycle) {
        m_lifecycle->run(action);
    }
}

// Returns true with the trimmed list once the script has closed its output, even if it listed
// nothing. On false the output is empty.
bool QueryPluginCallbacks(const std::string& plugin, const std::string& script, std::string& output, int timeoutMS) {
    output.clear();
    Pipe out;
    if (!out.ok()) {
        LogErr(VB_PLUGIN, "Failed to make pipe\n");
        return false;
    }
    ChildSpec child = wrapperChild(script, { "--list" });
    child.standardOutput = out.writeEnd();
    int error = 0;
    const pid_t pid = SpawnChild(child, &error);
    // The parent's copy must go: while it is open read() never reports end-of-file, and each query
    // would last until its deadline.
    out.closeWrite();
    if (pid < 0) {
        LogErr(VB_PLUGIN, "We failed to exec our callbacks query!  %s  %s %s --list\n", child.program.c_str(),
               "eventScript", script.c_str());
        LogErr(VB_PLUGIN, "Could not run %s: %s\n", child.program.c_str(), strerror(error));
        return false;
    }

    // Read until the script closes its output, for a bounded time: a
    // callbacks script that hangs must not hold up the daemon's start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    // Set only by end-of-file; a timeout or an error in poll() or read() leaves it false.
    bool finished = false;
    char buffer[128];
    while (true) {
        // Measured afresh on each pass against one fixed deadline, so neither signals nor a script
        // that trickles output can stretch the time. With a timeoutMS of 5000 and 1200 ms used,
        // poll() waits at most 3800.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p = { out.readEnd(), POLLIN, 0 };
        const int ready = poll(&p, 1, (int)left.count());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t n = read(out.readEnd(), buffer, sizeof(buffer) - 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            finished = n == 0;
            break;
        }
        // Reading goes on past the limit so the script does not block on a full pipe. With 65500
        // bytes held and 127 read, 36 are kept and the rest dropped.
        if (output.size() < MAX_LIST_OUTPUT) {
            output.append(buffer, std::min((size_t)n, MAX_LIST_OUTPUT - output.size()));
        }
    }
    out.closeRead();
    if (!finished) {
        LogWarn(VB_PLUGIN, "Plugin %s: '%s --list' did not finish within %d ms, plugin ignored\n", plugin.c_str(),
                script.c_str(), timeoutMS);
        // Killed first, then waited for, so that the child can be collected and does not linger as
        // a zombie.
        kill(pid, SIGKILL);
        WaitForChild(pid, 1000);
        // A list cut short could end in half a word, so none of it is used.
        output.clear();
        return false;
    }
    // Without this the newline after "media,playlist" would stay on the last word, which would
    // then match no callback name.
    TrimWhiteSpace(output);
    LogExcess(VB_PLUGIN, "Callback output: (%s)\n", output.c_str());
    // This wait has its own timeoutMS on top of the reading time, so the whole call can take close
    // to twice that.
    if (!WaitForChild(pid, timeoutMS)) {
        // It closed its output but runs on; what it listed still counts.
        LogWarn(VB_PLUGIN, "Plugin %s: '%s --list' still runs after answering\n", plugin.c_str(), script.c_str());
    }
    return true;
}
