#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Plugin.h"

// The callbacks of a user plug-in's script. Each runs the callbacks script
// through the installation's wrapper and blocks until that child ends.
class MediaCallback {
public:
    MediaCallback(const std::string& plugin, const std::string& script) : m_plugin(plugin), m_script(script) {}
    virtual ~MediaCallback() = default;
    void run(const Json::Value& playlist, const MediaDetails& details);

private:
    std::string m_plugin;
    std::string m_script;
};

class PlaylistCallback {
public:
    PlaylistCallback(const std::string& plugin, const std::string& script) : m_plugin(plugin), m_script(script) {}
    virtual ~PlaylistCallback() = default;
    void run(const Json::Value& playlist, const std::string& action, const std::string& section, int item);

private:
    std::string m_plugin;
    std::string m_script;
};

class LifecycleCallback {
public:
    LifecycleCallback(const std::string& plugin, const std::string& script) : m_plugin(plugin), m_script(script) {}
    virtual ~LifecycleCallback() = default;
    void run(const std::string& action);

private:
    std::string m_plugin;
    std::string m_script;
};

// A user plug-in without compiled code: its callbacks script listed the
// events it wants ("media", "playlist", "lifecycle"), and the daemon runs
// the script for each. Runs "startup" when created, "shutdown" when deleted.
class ScriptZUVPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::PlaylistEventPlugin {
public:
    // list: what the script printed for "--list", words separated by ",".
    ScriptZUVPlugin(const std::string& name, const std::string& script, const std::string& list);
    ~ScriptZUVPlugin() override;

    // Called on the player's thread; block it until the script ends.
    void mediaCallback(const Json::Value& playlist, const MediaDetails& details) override;
    void playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                          int item) override;
    // Called on the main thread at start-up and shutdown.
    virtual void lifecycleCallback(const std::string& action);

    bool hasCallbacks() const noexcept { return m_media || m_playlist || m_lifecycle; }
    // The listed words that name no callback (for example "c++").
    const std::vector<std::string>& otherWords() const noexcept { return m_otherWords; }

private:
    std::string m_script;
    std::vector<std::string> m_otherWords;
    std::unique_ptr<MediaCallback> m_media;
    std::unique_ptr<PlaylistCallback> m_playlist;
    std::unique_ptr<LifecycleCallback> m_lifecycle;
};

// Runs "<wrapper> <script> --list" and returns what it printed, trimmed.
// A script that does not answer within timeoutMS, or cannot be run, gives
// false (and the reason is logged); at most 64 KiB of output are kept.
bool QueryPluginCallbacks(const std::string& plugin, const std::string& script, std::string& output,
                          int timeoutMS = 5000);

// The JSON a media callback hands the script: the entry's type, sequence and
// media names and the media's non-empty tags, numbers as text.
Json::Value MediaCallbackData(const Json::Value& playlist, const MediaDetails& details);
