/*
 * Declares the registry that owns the loaded plug-ins and stands between them and the playback and
 * output code, which see it through its two base interfaces. One owning list holds the plug-ins,
 * and further lists index the same objects by the interface they implement. Loading fills them,
 * the callbacks read them, and Cleanup() empties them.
 */
#pragma once

#include <list>
#include <set>
#include <string>

#include <json/value.h>

#include "OutputPluginRegistry.h"
#include "PlaybackListener.h"
#include "Plugin.h"

// Finds, loads, registers and finally destroys plug-ins: channel-output
// libraries by output type and user plug-ins under <media>/plugins.
class PluginManager : public PlaybackListener, public OutputPluginRegistry {
public:
    static PluginManager INSTANCE;

    void init();
    void loadUserPlugins();
    ZUVPlugins::Plugin* loadUserPlugin(const std::string& name);
    ZUVPlugins::Plugin* findPlugin(const std::string& name, const std::string& fileName = "") override;
    ZUVPlugins::Plugin* loadSHLIBPlugin(const std::string& path);
    // The plug-in must come from new: Cleanup() deletes it.
    void addPlugin(ZUVPlugins::Plugin* plugin);

    bool hasPlugins() const override { return !mPlugins.empty(); }
    // Tells that a channel-data plug-in is loaded, not that it will change anything.
    bool modifiesChannelData() const override { return !mChannelDataPlugins.empty(); }

    void mediaCallback(const Json::Value& playlist, const MediaDetails& mediaDetails) override;
    void playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                          int item) override;
    void modifySequenceData(int ms, uint8_t* seqData) override;
    void modifyChannelData(int ms, uint8_t* seqData) override;
    void registerApis(httpserver::webserver* m_ws);
    void unregisterApis(httpserver::webserver* m_ws);
    void addControlCallbacks(FDCallbackMap& callbacks);
    void multiSyncData(const std::string& pn, const uint8_t* data, int len) override;

    void Cleanup();

    PluginManager();
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

private:
    ZUVPlugins::Plugin* findLoaded(const std::string& name) const;

    // Filled on the main thread during start-up, only read afterwards.
    std::list<ZUVPlugins::Plugin*> mPlugins;
    // These four lists borrow from mPlugins and must be cleared with it.
    std::list<ZUVPlugins::PlaylistEventPlugin*> mPlaylistPlugins;
    std::list<ZUVPlugins::ChannelOutputPlugin*> mChannelOutputPlugins;
    std::list<ZUVPlugins::ChannelDataPlugin*> mChannelDataPlugins;
    std::list<ZUVPlugins::APIProviderPlugin*> mAPIProviderPlugins;
    // One entry for each successful loadSHLIBPlugin().
    std::list<void*> mShlibHandles;
    // Directory names, entered once a script plug-in registers or a library load is attempted.
    std::set<std::string> mLoadedUserPlugins;
};
