/*
 * Loads plug-ins from shared libraries and from directories under the media folder, and hands
 * playback events, channel data and web API set-up to them. findPlugin() and loadUserPlugins() are
 * the ways in by name or by scan; both end in addPlugin(), which sorts a plug-in into the lists
 * that the forwarding methods walk in load order. User plug-ins are first asked, through their
 * callbacks script, what they support, and become either a script plug-in or a library. Cleanup()
 * undoes all this, and must destroy the plug-ins before it closes their libraries.
 */
#include "PluginManager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ExceptionBoundary.h"
#include "ScriptCommand.h"
#include "ScriptZUVPlugin.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// Statics of one source file are initialized in the order they are defined, so this object is
// constructed before s_installed below passes its address on.
PluginManager PluginManager::INSTANCE;

namespace {
// The playback side and output set-up reach the plug-ins through these.
const bool s_installed =
    (SetPlaybackListener(&PluginManager::INSTANCE), SetOutputPluginRegistry(&PluginManager::INSTANCE), true);
} // namespace

// dlsym() returns an untyped pointer, so neither compiler nor loader notices a library whose
// createPlugin has another signature.
typedef ZUVPlugins::Plugin* (*createPlugin_t)();

PluginManager::PluginManager() {
}

// Harmless after an explicit Cleanup(), which leaves the lists empty.
PluginManager::~PluginManager() {
    Cleanup();
}

void PluginManager::init() {
}

ZUVPlugins::Plugin* PluginManager::findLoaded(const std::string& name) const {
    for (ZUVPlugins::Plugin* p : mPlugins) {
        if (p->getName() == name) {
            return p;
        }
    }
    return nullptr;
}

// Tries a plug-in already loaded, then a library, then a user plug-in directory. With name "Foo"
// and fileName "bar" the library is libbar.so, without fileName libFoo.so; the user directory is
// named after name in both cases.
ZUVPlugins::Plugin* PluginManager::findPlugin(const std::string& name, const std::string& fileName) {
    if (ZUVPlugins::Plugin* p = findLoaded(name)) {
        return p;
    }
    // The names become library and directory names: never a path.
    if (!IsPlainFileName(name) || (!fileName.empty() && !IsPlainFileName(fileName))) {
        LogWarn(VB_PLUGIN, "Refusing plugin name '%s'\n", (name + " " + fileName).c_str());
        return nullptr;
    }
    const std::string lib = "lib" + (fileName.empty() ? name : fileName) + ".so";
    if (ZUVPlugins::Plugin* p = loadSHLIBPlugin(lib)) {
        return p;
    }
    // Read now: the user-plug-in attempt may clear the loader's error.
    const char* err = dlerror();
    // Copied because dlerror() may return null, which a string cannot be built from, and its text
    // may be overwritten by later loader calls.
    const std::string loaderError = err ? err : "";

    const std::string userDir = getZUVMediaDir("/plugins") + "/" + name;
    // A name already in the set is not loaded again, which would run its callbacks script a second
    // time and register a second plug-in.
    if (DirectoryExists(userDir) && mLoadedUserPlugins.count(name) == 0) {
        loadUserPlugin(name);
    }
    // Looked up by name instead of using loadUserPlugin()'s result: a plug-in that reports another
    // name stays registered but is not returned here.
    if (ZUVPlugins::Plugin* p = findLoaded(name)) {
        return p;
    }
    LogErr(VB_PLUGIN, "Failed to load plugin: %s     Error: %s\n", lib.c_str(), loaderError.c_str());
    return nullptr;
}

// On success the library stays open until Cleanup(); the failure paths after dlopen() close it
// again. RTLD_NOW makes a library with unresolved functions fail here and not at a later call.
ZUVPlugins::Plugin* PluginManager::loadSHLIBPlugin(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    // dlopen() searches for a bare name but takes one with a slash as a path, so only bare names
    // get the second try.
    if (!handle && path.find('/') == std::string::npos) {
        // Output libraries are installed beside the programs; the loader
        // only finds them through the runpath when nothing interposes dlopen.
        handle = dlopen(getZUVDDir("/src/").append(path).c_str(), RTLD_NOW);
    }
    if (!handle) {
        LogErr(VB_PLUGIN, "Failed to find shlib %s\n", path.c_str());
        return nullptr;
    }
    createPlugin_t create = reinterpret_cast<createPlugin_t>(dlsym(handle, "createPlugin"));
    if (!create) {
        LogErr(VB_PLUGIN, "Failed to find  createPlugin() function in shlib %s\n", path.c_str());
        dlclose(handle);
        return nullptr;
    }
    // Stays null when create() throws, as the assignment is then never reached, so the check below
    // covers that and a null result.
    ZUVPlugins::Plugin* plugin = nullptr;
    CatchAndLog(
        VB_PLUGIN, [&] { return "createPlugin() of shlib " + path + " failed"; }, [&] { plugin = create(); });
    if (!plugin) {
        LogErr(VB_PLUGIN, "Failed to create plugin from shlib %s\n", path.c_str());
        dlclose(handle);
        return nullptr;
    }
    // The plug-in's code lives in the library, so the handle has to outlast the object.
    mShlibHandles.push_back(handle);
    addPlugin(plugin);
    return plugin;
}

// Takes ownership: mPlugins is the list Cleanup() deletes from, the others only borrow. A plug-in
// that implements several interfaces lands in several lists, and one with none of them is still
// found by name.
void PluginManager::addPlugin(ZUVPlugins::Plugin* plugin) {
    mPlugins.push_back(plugin);
    if (auto* p = dynamic_cast<ZUVPlugins::PlaylistEventPlugin*>(plugin)) {
        mPlaylistPlugins.push_back(p);
    }
    if (auto* p = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(plugin)) {
        mChannelOutputPlugins.push_back(p);
    }
    if (auto* p = dynamic_cast<ZUVPlugins::ChannelDataPlugin*>(plugin)) {
        mChannelDataPlugins.push_back(p);
    }
    if (auto* p = dynamic_cast<ZUVPlugins::APIProviderPlugin*>(plugin)) {
        mAPIProviderPlugins.push_back(p);
    }
}

void PluginManager::loadUserPlugins() {
    const std::string dir = getZUVMediaDir("/plugins");
    DIR* d = opendir(dir.c_str());
    if (!d) {
        // Saved at once, since the calls made for logging may change errno.
        const int err = errno;
        LogWarn(VB_PLUGIN, "Couldn't open the directory %s: (%d): %s\n", dir.c_str(), err, strerror(err));
        return;
    }
    // The names are gathered and the directory closed before loading starts, because loading runs
    // scripts and can take a while.
    std::list<std::string> names;
    while (struct dirent* ent = readdir(d)) {
        names.push_back(ent->d_name);
    }
    closedir(d);

    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.') {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat() describes a link itself, not its target, so a link to a directory also needs the
        // marker file tested below.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        // A link (or anything but a directory) is only trusted when marked.
        if (!S_ISDIR(st.st_mode) && !FileExists(path + "/.linkOK")) {
            continue;
        }
        // findPlugin() may have loaded this one already.
        if (mLoadedUserPlugins.count(name)) {
            continue;
        }
        loadUserPlugin(name);
    }
}

// Returns the registered plug-in, or null. Null does not mean nothing happened: the plug-in's
// commands may have been loaded all the same.
ZUVPlugins::Plugin* PluginManager::loadUserPlugin(const std::string& name) {
    LogDebug(VB_PLUGIN, "Found Plugin: (%s)\n", name.c_str());
    if (!IsPlainFileName(name)) {
        LogWarn(VB_PLUGIN, "Refusing plugin name '%s'\n", name.c_str());
        return nullptr;
    }
    const std::string dir = getZUVMediaDir("/plugins") + "/" + name;
    std::string script = dir + "/callbacks";
    bool found = false;
    if (FileExists(script)) {
        printf("Found callback with no extension");
        fflush(stdout);
        found = true;
    } else {
        for (const char* extension : { ".sh", ".pl", ".php", ".py" }) {
            if (FileExists(script + extension)) {
                script += extension;
                found = true;
            }
        }
    }
    // Done before the test for a callbacks script, so a plug-in that offers only commands gets
    // them too.
    LoadPluginCommands(name);
    if (!found) {
        LogExcess(VB_PLUGIN, "No callbacks supported by plugin: '%s'\n", name.c_str());
        return nullptr;
    }

    LogDebug(VB_PLUGIN, "Processing Callbacks (%s) for plugin: '%s'\n", script.c_str(), name.c_str());
    std::string list;
    if (!QueryPluginCallbacks(name, script, list)) {
        return nullptr;
    }
    // The constructor already runs the script with "startup" when the list names lifecycle.
    auto plugin = std::make_unique<ScriptZUVPlugin>(name, script, list);
    if (plugin->hasCallbacks()) {
        mLoadedUserPlugins.insert(name);
        addPlugin(plugin.get());
        // From here mPlugins is the owner.
        return plugin.release();
    }
    const auto& words = plugin->otherWords();
    // Any word that begins with "c++" asks for a library. Worked out before reset(), since words
    // may refer into the plug-in object. A plug-in with script callbacks has returned above, so
    // its library word is not looked at.
    const bool library =
        std::any_of(words.begin(), words.end(), [](const std::string& w) { return startsWith(w, "c++"); });
    plugin.reset();
    if (library) {
        // Entered before the load, so a library that fails is not tried again until Cleanup()
        // empties the set.
        mLoadedUserPlugins.insert(name);
        return loadSHLIBPlugin(dir + "/lib" + name + ".so");
    }
    LogWarn(VB_PLUGIN, "Plugin %s lists no callback this system supports: '%s'\n", name.c_str(), list.c_str());
    return nullptr;
}

// Runs the plug-ins one after another on the caller's thread; a script plug-in waits for its
// child, so a slow script delays the ones behind it and the caller.
void PluginManager::mediaCallback(const Json::Value& playlist, const MediaDetails& mediaDetails) {
    for (ZUVPlugins::PlaylistEventPlugin* p : mPlaylistPlugins) {
        p->mediaCallback(playlist, mediaDetails);
    }
}

void PluginManager::playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                                     int item) {
    for (ZUVPlugins::PlaylistEventPlugin* p : mPlaylistPlugins) {
        p->playlistCallback(playlist, action, section, item);
    }
}

// The plug-ins share one buffer, so each sees what those loaded earlier wrote to it.
void PluginManager::modifySequenceData(int ms, uint8_t* seqData) {
    for (ZUVPlugins::ChannelDataPlugin* p : mChannelDataPlugins) {
        p->modifySequenceData(ms, seqData);
    }
}

void PluginManager::modifyChannelData(int ms, uint8_t* seqData) {
    for (ZUVPlugins::ChannelDataPlugin* p : mChannelDataPlugins) {
        p->modifyChannelData(ms, seqData);
    }
}

void PluginManager::registerApis(httpserver::webserver* m_ws) {
    for (ZUVPlugins::APIProviderPlugin* p : mAPIProviderPlugins) {
        p->registerApis(m_ws);
    }
}

void PluginManager::unregisterApis(httpserver::webserver* m_ws) {
    for (ZUVPlugins::APIProviderPlugin* p : mAPIProviderPlugins) {
        p->unregisterApis(m_ws);
    }
}

void PluginManager::addControlCallbacks(FDCallbackMap& callbacks) {
    for (ZUVPlugins::APIProviderPlugin* p : mAPIProviderPlugins) {
        p->addControlCallbacks(callbacks);
    }
}

// Does not stop at the first match, and data for a name that is not loaded is dropped silently.
void PluginManager::multiSyncData(const std::string& pn, const uint8_t* data, int len) {
    for (ZUVPlugins::Plugin* p : mPlugins) {
        if (p->getName() == pn) {
            p->multiSyncData(data, len);
        }
    }
}

void PluginManager::Cleanup() {
    // Last loaded goes first: A, B, C are destroyed as C, B, A. Script plug-ins with a lifecycle
    // callback run their "shutdown" here.
    for (auto it = mPlugins.rbegin(); it != mPlugins.rend(); ++it) {
        delete *it;
    }
    mPlugins.clear();
    mPlaylistPlugins.clear();
    mChannelOutputPlugins.clear();
    mChannelDataPlugins.clear();
    mAPIProviderPlugins.clear();
    // Only now, as the destructors above may be code inside these libraries.
    for (void* handle : mShlibHandles) {
        dlclose(handle);
    }
    mShlibHandles.clear();
    mLoadedUserPlugins.clear();
}
